#pragma once
// The framework's configuration: defaults, overridden by conf/app.conf, with
// the run mode overridable by the environment variable CAIRN_RUNMODE.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "cairn/appconf.hpp"
#include "static/mounts.hpp"

namespace cairn {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kRunModeEnv = "CAIRN_RUNMODE";
// Bound on a copied request body, also read by the other post services.
inline constexpr const char* kMaxBodyEnv = "QUILL_MAX_BODY_BYTES";
inline constexpr uint64_t kDefaultMaxCopyBodyBytes = uint64_t{1} << 20;

// A URL prefix and the directory served under it ("/static", "static").
using StaticMapping = staticfiles::Mount;

struct Config {
  std::string appName = "cairn";    // "AppName"
  std::string httpAddr;             // "HttpAddr": empty = all interfaces
  int httpPort = 8080;              // "HttpPort"
  std::string runMode = "dev";      // "RunMode", CAIRN_RUNMODE over it
  std::string viewsPath = "views";  // "ViewsPath"
  std::vector<StaticMapping> staticDirs = {{"/static", "static"}};  // "StaticDir"
  uint64_t maxMemory = uint64_t{64} << 20;  // "MaxMemory": multipart bytes held in memory
  uint64_t maxUploadBytes = uint64_t{1}
                            << 30;  // "MaxUploadBytes": all files of one form, beyond it 413
  bool copyRequestBody = false;     // "CopyRequestBody"
  uint64_t maxCopyBodyBytes = kDefaultMaxCopyBodyBytes;  // "MaxCopyBodyBytes"
  bool enableDocs = false;                               // "EnableDocs"
  bool directoryIndex = false;                           // "DirectoryIndex"
  bool serverHeader = true;                              // "ServerHeader" (dev mode only)
  // Every key of the file, for the program's own settings.
  AppConf file;
  // Where the file was read from; empty when the defaults hold.
  std::string path;

  bool Dev() const { return runMode == "dev"; }
  bool Prod() const { return runMode == "prod"; }
  // "HttpAddr:HttpPort", as the server listens and logs it (":8080").
  std::string ListenAddress() const;

  // The program's own keys, with the run-mode section first.
  std::optional<std::string> String(std::string_view key) const;
};

// Applies the keys of a parsed file over the defaults. A value that does not
// fit its key (a port that is not a number, a boolean that is not one) is an
// error naming the key and its line. `runModeOverride` (the environment's
// run mode, when set and not empty) beats "RunMode" and selects the section
// whose keys override the top-level ones.
base::Result<Config> ConfigFromAppConf(AppConf file,
                                       const std::optional<std::string>& runModeOverride,
                                       const std::optional<std::string>& maxBodyEnv = {});

struct ConfigSearch {
  std::string executableDir;              // where the program file lies; empty to skip
  std::string workingDir;                 // the current directory
  std::optional<std::string> runModeEnv;  // CAIRN_RUNMODE
  std::optional<std::string> maxBodyEnv;  // QUILL_MAX_BODY_BYTES
  bool changeDirectory = true;            // chdir next to the executable when found there
};

struct LoadedConfig {
  Config config;
  // Set when no file was found: the warning to log.
  std::string warning;
  // Set when the working directory was moved next to the executable.
  std::string changedDirTo;
};

// Looks for conf/app.conf next to the executable first (moving the working
// directory there when it is another one), then under the working
// directory. No file: the defaults, and a warning naming the missing file.
// A file that cannot be read or parsed is an error.
base::Result<LoadedConfig> LoadConfigFrom(const ConfigSearch& search);

// The same for this process: /proc/self/exe, the current directory and the
// environment. Logs the warning (if any) on the console.
base::Result<Config> LoadConfig();

// LoadConfig, or a clear message on standard error and exit status 1.
Config LoadConfigOrExit();

// The directory of the running executable (from /proc/self/exe), or "".
std::string ExecutableDir();

// Parses a boolean value as the configuration file writes it: true, false,
// 1, 0, t, f, yes, no, y, n, on, off (any letter case).
std::optional<bool> ParseBool(std::string_view text);

}  // namespace cairn
