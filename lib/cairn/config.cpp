#include "cairn/config.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/env.hpp"
#include "base/numbers.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "cairn/log.hpp"

namespace cairn {
namespace fs = std::filesystem;

namespace {

base::Error badValue(const AppConf& file, std::string_view key, std::string_view value,
                     std::string_view expected) {
  std::string where;
  const int line = file.LineOf(key);
  if (line > 0) {
    where = "line " + std::to_string(line) + ": ";
  }
  return base::Error{where + "\"" + std::string(key) + "\" must be " + std::string(expected) +
                     ", got \"" + std::string(value) + "\""};
}

// "/static:static /down:download" or "static" (served from the same name).
std::vector<StaticMapping> parseStaticDirs(std::string_view text) {
  std::vector<StaticMapping> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
      ++i;
    }
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') {
      ++j;
    }
    if (j > i) {
      const std::string_view item = text.substr(i, j - i);
      const size_t colon = item.find(':');
      std::string prefix(colon == std::string_view::npos ? item : item.substr(0, colon));
      std::string dir(colon == std::string_view::npos ? item : item.substr(colon + 1));
      if (prefix.empty() || prefix.front() != '/') {
        prefix.insert(0, "/");
      }
      while (prefix.size() > 1 && prefix.back() == '/') {
        prefix.pop_back();
      }
      if (!dir.empty()) {
        out.push_back({prefix, dir});
      }
    }
    i = j;
  }
  return out;
}

}  // namespace

std::string Config::ListenAddress() const {
  // An IPv6 literal needs brackets before the port.
  if (httpAddr.find(':') != std::string::npos && httpAddr.front() != '[') {
    return "[" + httpAddr + "]:" + std::to_string(httpPort);
  }
  return httpAddr + ":" + std::to_string(httpPort);
}

std::optional<std::string> Config::String(std::string_view key) const {
  return file.GetIn(runMode, key);
}

std::optional<bool> ParseBool(std::string_view text) {
  const std::string s = base::LowerAscii(text);
  if (s == "true" || s == "1" || s == "t" || s == "yes" || s == "y" || s == "on") {
    return true;
  }
  if (s == "false" || s == "0" || s == "f" || s == "no" || s == "n" || s == "off") {
    return false;
  }
  return std::nullopt;
}

base::Result<Config> ConfigFromAppConf(AppConf file,
                                       const std::optional<std::string>& runModeOverride,
                                       const std::optional<std::string>& maxBodyEnv) {
  Config c;
  if (auto v = file.Get("RunMode"); v && !v->empty()) {
    c.runMode = *v;
  }
  if (runModeOverride && !runModeOverride->empty()) {
    c.runMode = *runModeOverride;
  }
  // Keys of the section named like the run mode win over the top level.
  auto get = [&](std::string_view key) { return file.GetIn(c.runMode, key); };

  if (auto v = get("AppName")) {
    c.appName = *v;
  }
  if (auto v = get("HttpAddr")) {
    c.httpAddr = *v;
  }
  if (auto v = get("HttpPort")) {
    auto port = base::ParseInt64(*v);
    if (!port || *port < 0 || *port > 65535) {
      return badValue(file, "HttpPort", *v, "a port number from 0 to 65535");
    }
    c.httpPort = static_cast<int>(*port);
  }
  if (auto v = get("ViewsPath"); v && !v->empty()) {
    c.viewsPath = *v;
  }
  if (auto v = get("StaticDir")) {
    c.staticDirs = parseStaticDirs(*v);
  }
  struct Bytes {
    const char* key;
    uint64_t* field;
  };
  for (const Bytes& b :
       {Bytes{"MaxMemory", &c.maxMemory}, Bytes{"MaxUploadBytes", &c.maxUploadBytes},
        Bytes{"MaxCopyBodyBytes", &c.maxCopyBodyBytes}}) {
    if (auto v = get(b.key)) {
      auto n = base::ParseInt64(*v);
      if (!n || *n <= 0) {
        return badValue(file, b.key, *v, "a positive number of bytes");
      }
      *b.field = static_cast<uint64_t>(*n);
    }
  }
  struct Flag {
    const char* key;
    bool* field;
  };
  for (const Flag& f :
       {Flag{"CopyRequestBody", &c.copyRequestBody}, Flag{"EnableDocs", &c.enableDocs},
        Flag{"DirectoryIndex", &c.directoryIndex}, Flag{"ServerHeader", &c.serverHeader}}) {
    if (auto v = get(f.key)) {
      auto b = ParseBool(*v);
      if (!b) {
        return badValue(file, f.key, *v, "true or false");
      }
      *f.field = *b;
    }
  }
  // The environment's bound beats the file's, as the run mode does.
  if (maxBodyEnv && !maxBodyEnv->empty()) {
    auto n = base::ParseSetting(kMaxBodyEnv, *maxBodyEnv);
    if (!n) {
      return n.error();
    }
    c.maxCopyBodyBytes = static_cast<uint64_t>(*n);
  }
  c.file = std::move(file);
  return c;
}

std::string ExecutableDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return {};
  }
  return exe.parent_path().string();
}

base::Result<LoadedConfig> LoadConfigFrom(const ConfigSearch& search) {
  const fs::path relative = fs::path("conf") / "app.conf";
  std::error_code ec;
  LoadedConfig out;
  std::string found;
  if (!search.executableDir.empty()) {
    const fs::path candidate = fs::path(search.executableDir) / relative;
    if (fs::is_regular_file(candidate, ec)) {
      found = candidate.string();
      const bool sameDir = fs::equivalent(search.executableDir,
                                          search.workingDir.empty() ? "." : search.workingDir, ec);
      if (!sameDir && search.changeDirectory) {
        if (::chdir(search.executableDir.c_str()) != 0) {
          return base::Error{"chdir " + search.executableDir + ": " +
                             std::error_code(errno, std::generic_category()).message()};
        }
        out.changedDirTo = search.executableDir;
      }
    }
  }
  if (found.empty()) {
    const fs::path candidate =
        search.workingDir.empty() ? relative : fs::path(search.workingDir) / relative;
    if (fs::exists(candidate, ec)) {
      found = candidate.string();
    } else {
      out.warning = "can't find the configuration file " + candidate.string() + " (open " +
                    relative.string() + ": no such file or directory); the default settings hold";
    }
  }
  AppConf file;
  if (!found.empty()) {
    auto parsed = ReadAppConf(found);
    if (!parsed) {
      return parsed.error();
    }
    file = std::move(*parsed);
  }
  auto config = ConfigFromAppConf(std::move(file), search.runModeEnv, search.maxBodyEnv);
  if (!config) {
    return base::Error{(found.empty() ? std::string() : found + ": ") + config.error().message};
  }
  out.config = std::move(*config);
  out.config.path = found;
  return out;
}

base::Result<Config> LoadConfig() {
  ConfigSearch search;
  search.executableDir = ExecutableDir();
  std::error_code ec;
  search.workingDir = fs::current_path(ec).string();
  search.runModeEnv = base::GetEnv(kRunModeEnv);
  search.maxBodyEnv = base::ReadText(kMaxBodyEnv);
  auto loaded = LoadConfigFrom(search);
  if (!loaded) {
    return loaded.error();
  }
  if (!loaded->warning.empty()) {
    Logger().Warn(loaded->warning);
  }
  return std::move(loaded->config);
}

Config LoadConfigOrExit() {
  auto config = LoadConfig();
  if (!config) {
    std::fprintf(stderr, "configuration error: %s\n", config.error().message.c_str());
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): start-up, before any thread
  }
  return std::move(*config);
}

}  // namespace cairn
