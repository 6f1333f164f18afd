// tessel-tiles: fills a directory with tile pictures for the mosaic programs.
//
//   tessel-tiles generate [--count N] [--size S] [--seed K] DIR
//   tessel-tiles cut [--size S] PHOTOS DIR
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/numbers.hpp"
#include "mosaic/file_reader.hpp"
#include "mosaic/jpeg.hpp"
#include "tile_maker.hpp"

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage:\n"
    "  tessel-tiles generate [--count N] [--size S] [--seed K] DIR\n"
    "      writes N generated tiles of S x S pixels (default 2000 of 100) into DIR\n"
    "  tessel-tiles cut [--size S] PHOTOS DIR\n"
    "      cuts a centred S x S tile (default 100) out of every JPEG photo in PHOTOS\n";

constexpr int kQuality = 90;
constexpr int64_t kMaxSize = 4096;
constexpr int64_t kMaxCount = 1000000;

struct Args {
  std::string command;
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

bool parseArgs(int argc, char** argv, Args& args) {
  if (argc < 2) {
    return false;
  }
  args.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) {
      const size_t eq = a.find('=');
      if (eq != std::string::npos) {
        args.options[a.substr(2, eq - 2)] = a.substr(eq + 1);
      } else if (i + 1 < argc) {
        args.options[a.substr(2)] = argv[++i];
      } else {
        return false;
      }
    } else {
      args.positional.push_back(a);
    }
  }
  return true;
}

// The option as a number in [low, high]; the fallback when absent.
bool numberOption(const Args& args, const std::string& name, int64_t fallback, int64_t low,
                  int64_t high, int64_t& out) {
  auto it = args.options.find(name);
  if (it == args.options.end()) {
    out = fallback;
    return true;
  }
  auto value = base::ParseInt64(it->second);
  if (!value || *value < low || *value > high) {
    std::fprintf(stderr, "tessel-tiles: --%s must be a number from %lld to %lld\n", name.c_str(),
                 static_cast<long long>(low), static_cast<long long>(high));
    return false;
  }
  out = *value;
  return true;
}

bool onlyOptions(const Args& args, std::initializer_list<const char*> allowed) {
  for (const auto& option : args.options) {
    const std::string& name = option.first;
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return name == a; })) {
      std::fprintf(stderr, "tessel-tiles: unknown option --%s\n", name.c_str());
      return false;
    }
  }
  return true;
}

bool writeJpeg(const fs::path& path, const mosaic::Picture& picture) {
  mosaic::EncodeOptions options;
  options.quality = kQuality;
  auto jpeg = mosaic::EncodeJpeg(picture, options);
  if (!jpeg.ok()) {
    std::fprintf(stderr, "tessel-tiles: %s: %s\n", path.c_str(), jpeg.error().message.c_str());
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(jpeg->data(), static_cast<std::streamsize>(jpeg->size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "tessel-tiles: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

bool makeDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    std::fprintf(stderr, "tessel-tiles: cannot create %s: %s\n", dir.c_str(),
                 ec ? ec.message().c_str() : "not a directory");
    return false;
  }
  return true;
}

int generate(const Args& args) {
  int64_t count = 0;
  int64_t size = 0;
  int64_t seed = 0;
  if (!onlyOptions(args, {"count", "size", "seed"}) || args.positional.size() != 1 ||
      !numberOption(args, "count", 2000, 1, kMaxCount, count) ||
      !numberOption(args, "size", 100, 1, kMaxSize, size) ||
      !numberOption(args, "seed", 1, 0, INT64_MAX, seed)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const fs::path dir = args.positional[0];
  if (!makeDirectory(dir)) {
    return 1;
  }
  const int digits = std::max<int>(5, static_cast<int>(std::to_string(count).size()));
  // Each tile depends only on its number, so the set is made on every core:
  // tens of thousands of tiles take about a second rather than ten.
  std::atomic<bool> failed{false};
  auto makeEvery = [&](int64_t first, int64_t step) {
    for (int64_t i = first; i < count && !failed.load(); i += step) {
      std::string number = std::to_string(i + 1);
      number.insert(0, static_cast<size_t>(digits) - number.size(), '0');
      const std::string name = "tile-" + number + ".jpg";
      const mosaic::Picture tile = tiles::GenerateTile(
          static_cast<uint64_t>(i), static_cast<int>(size), static_cast<uint64_t>(seed));
      if (!writeJpeg(dir / name, tile)) {
        failed = true;
      }
    }
  };
  const int64_t workers =
      std::clamp<int64_t>(std::thread::hardware_concurrency(), 1, std::min<int64_t>(count, 16));
  std::vector<std::thread> threads;
  for (int64_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(makeEvery, w, workers);
    } catch (const std::system_error&) {
      failed = true;  // no thread to spare: stop the others, report below
      break;
    }
  }
  makeEvery(0, workers);
  for (std::thread& t : threads) {
    t.join();
  }
  if (failed) {
    std::fprintf(stderr, "tessel-tiles: the tile set in %s is incomplete\n", dir.c_str());
    return 1;
  }
  std::printf("wrote %lld tiles of %lldx%lld to %s\n", static_cast<long long>(count),
              static_cast<long long>(size), static_cast<long long>(size), dir.c_str());
  return 0;
}

int cut(const Args& args) {
  int64_t size = 0;
  if (!onlyOptions(args, {"size"}) || args.positional.size() != 2 ||
      !numberOption(args, "size", 100, 1, kMaxSize, size)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const fs::path photos = args.positional[0];
  const fs::path dir = args.positional[1];
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(photos, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) {
      files.push_back(it->path());
    }
  }
  if (ec) {
    std::fprintf(stderr, "tessel-tiles: cannot list %s: %s\n", photos.c_str(),
                 ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  if (!makeDirectory(dir)) {
    return 1;
  }
  mosaic::JpegDecoder decoder;
  mosaic::Picture photo;
  int written = 0;
  for (const fs::path& file : files) {
    auto in = mosaic::FileReader::Open(file.string());
    if (!in.ok()) {
      std::fprintf(stderr, "skipping %s: %s\n", file.c_str(), in.error().message.c_str());
      continue;
    }
    // Phone photos are cut the way they are shown, not the way they are stored.
    auto decoded = decoder.DecodeUpright(*in, photo, mosaic::MaxPixels());
    if (!decoded.ok()) {
      std::fprintf(stderr, "skipping %s: %s\n", file.c_str(), decoded.error().message.c_str());
      continue;
    }
    if (photo.Width() < size || photo.Height() < size) {
      std::fprintf(stderr, "skipping %s: smaller than %lldx%lld\n", file.c_str(),
                   static_cast<long long>(size), static_cast<long long>(size));
      continue;
    }
    const fs::path out = dir / (file.stem().string() + ".jpg");
    if (!writeJpeg(out, tiles::CutSquare(photo, static_cast<int>(size)))) {
      return 1;
    }
    ++written;
  }
  std::printf("wrote %d tiles of %lldx%lld to %s\n", written, static_cast<long long>(size),
              static_cast<long long>(size), dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (args.command == "generate") {
    return generate(args);
  }
  if (args.command == "cut") {
    return cut(args);
  }
  if (args.command == "--help" || args.command == "-h" || args.command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
