// Figures for the mosaic engine. Subcommands:
//   picture OUT W H                 writes a synthetic photo-like JPEG
//   make TILES PICTURE SIZE RUNS [OUT]   MakeMosaic wall/CPU time, cold (first at the
//                                   size) and warm (from the tile cache), and memory
//   cache TILES PICTURE SIZE...     the tile cache's memory after a mosaic at each size
//   load TILES [ROUNDS]             TilesDB loading against plain TurboJPEG decoding
//   match TILES PICTURE SIZE        Nearest (indexed) against the plain linear scan
//   orient TILES PICTURE SIZE [ROUNDS]  turning by the EXIF orientation beside the mosaic
//   look TILES PICTURE SIZE RUNS SCALE REPEAT MATCHING BLEND [OUT]
//                                   a mosaic with a look (REPEAT -1: none; MATCHING
//                                   top-left or average): wall/CPU cold and warm, peak
//                                   memory, and the mean colour error of its blocks
#include <sys/resource.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#endif

#include "base/reader.hpp"
#include "mosaic/exif.hpp"
#include "mosaic/jpeg.hpp"
#include "mosaic/look.hpp"
#include "mosaic/matching.hpp"
#include "mosaic/mosaic.hpp"
#include "mosaic/orient.hpp"
#include "mosaic/pipeline.hpp"
#include "mosaic/tile_cache.hpp"
#include "mosaic/tiles.hpp"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peakRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

uint8_t clampByte(double v) {
  return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

// A landscape: sky gradient with a sun, layered hills, a lake with ripples,
// and sensor-like noise, so that block colours vary as in a real photo.
int makePicture(const std::string& out, int w, int h) {
  mosaic::Picture p(mosaic::Rect{0, 0, w, h});
  std::mt19937 random(42);
  std::normal_distribution<double> noise(0, 6);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / w;
      const double fy = static_cast<double>(y) / h;
      double r = 0;
      double g = 0;
      double b = 0;
      const double hill1 = 0.55 + 0.08 * std::sin(fx * 9 + 1) + 0.04 * std::sin(fx * 23);
      const double hill2 = 0.68 + 0.05 * std::sin(fx * 5 + 3) + 0.03 * std::cos(fx * 31);
      if (fy > 0.8) {  // lake
        const double ripple = 0.5 + 0.5 * std::sin(fy * 400 + std::sin(fx * 40) * 3);
        r = 30 + 40 * ripple;
        g = 70 + 50 * ripple;
        b = 120 + 60 * ripple;
      } else if (fy > hill2) {
        r = 40 + 60 * fx;
        g = 110 + 50 * std::sin(fx * 17);
        b = 30;
      } else if (fy > hill1) {
        r = 90 + 40 * std::sin(fx * 7);
        g = 140 - 60 * (fy - hill1) * 5;
        b = 60 + 40 * fx;
      } else {
        const double sun = std::hypot(fx - 0.72, (fy - 0.22) * h / w);
        r = 90 + 120 * fy;
        g = 140 + 70 * fy;
        b = 230 - 30 * fy;
        if (sun < 0.06) {
          r = 255;
          g = 230;
          b = 120;
        } else if (sun < 0.15) {
          const double glow = (0.15 - sun) / 0.09;
          r += (255 - r) * glow * 0.6;
          g += (230 - g) * glow * 0.6;
        }
      }
      uint8_t* px = p.At(x, y);
      px[0] = clampByte(r + noise(random));
      px[1] = clampByte(g + noise(random));
      px[2] = clampByte(b + noise(random));
      px[3] = 255;
    }
  }
  mosaic::EncodeOptions options;
  options.quality = 90;
  auto jpeg = mosaic::EncodeJpeg(p, options);
  if (!jpeg.ok()) {
    return 1;
  }
  std::ofstream(out, std::ios::binary) << *jpeg;
  return 0;
}

void loadQuietly(const std::string& dir) {
  // The loading lines go to standard output; keep the figures readable.
  std::fflush(stdout);
  mosaic::LoadTiles(dir, mosaic::LoadMode::kCreateMap);
}

struct Timed {
  double wall = 0;
  double cpu = 0;
};

// One mosaic of the upload with the given cache (null: none).
base::Result<mosaic::MosaicResult, mosaic::MosaicError> timedMosaic(const std::string& upload,
                                                                    int64_t tileSize,
                                                                    mosaic::TileCache* cache,
                                                                    std::vector<Timed>& times) {
  mosaic::MosaicOptions options;
  options.tileCache = cache;
  base::StringReader reader(upload);
  const double cpu0 = cpuSeconds();
  const auto t0 = mosaic::Clock::now();
  auto result = mosaic::MakeMosaic(t0, reader, tileSize, options);
  const auto t1 = mosaic::Clock::now();
  times.push_back(Timed{Seconds(t1 - t0).count(), cpuSeconds() - cpu0});
  if (!result.ok()) {
    std::fprintf(stderr, "MakeMosaic: %s\n", result.error().message.c_str());
  }
  return result;
}

double medianOf(const std::vector<Timed>& times, double Timed::*field) {
  std::vector<double> v;
  v.reserve(times.size());
  for (const Timed& t : times) {
    v.push_back(t.*field);
  }
  return median(v);
}

// Cold: the first mosaic at the size, each run with a cache of its own (as
// the first request at a new size finds it). Warm: later mosaics at the
// same size from one cache, after a first that fills it.
int make(const std::string& tiles, const std::string& picture, int64_t tileSize, int runs,
         const std::string& out) {
  loadQuietly(tiles);
  const size_t tileCount = mosaic::CloneTilesDB().Size();
  const std::string upload = readFile(picture);
  const double rssBefore = peakRssMb();
  // Under callgrind, count only the mosaics, not the loading.
  CALLGRIND_ZERO_STATS;
  std::vector<Timed> cold;
  std::vector<Timed> warm;
  std::string lastMosaic;
  std::string duration;
  for (int i = 0; i < runs; ++i) {
    mosaic::TileCache first(mosaic::TILESDB, mosaic::TileCacheBytes());
    if (!timedMosaic(upload, tileSize, &first, cold).ok()) {
      return 1;
    }
  }
  mosaic::TileCache cache(mosaic::TILESDB, mosaic::TileCacheBytes());
  std::vector<Timed> filling;
  if (!timedMosaic(upload, tileSize, &cache, filling).ok()) {
    return 1;
  }
  for (int i = 0; i < runs; ++i) {
    auto result = timedMosaic(upload, tileSize, &cache, warm);
    if (!result.ok()) {
      return 1;
    }
    lastMosaic = std::move(result->mosaic);
    duration = result->duration;
  }
  std::fprintf(stderr,
               "RESULT make tiles=%zu tile_size=%lld runs=%d cold_wall_median_s=%.4f "
               "cold_cpu_median_s=%.4f warm_wall_median_s=%.4f warm_wall_min_s=%.4f "
               "warm_cpu_median_s=%.4f cache_mb=%.1f peak_rss_mb=%.1f rss_before_runs_mb=%.1f "
               "duration_text=\"%s\"\n",
               tileCount, static_cast<long long>(tileSize), runs, medianOf(cold, &Timed::wall),
               medianOf(cold, &Timed::cpu), medianOf(warm, &Timed::wall),
               std::min_element(warm.begin(), warm.end(),
                                [](const Timed& a, const Timed& b) { return a.wall < b.wall; })
                   ->wall,
               medianOf(warm, &Timed::cpu), static_cast<double>(cache.Bytes()) / (1 << 20),
               peakRssMb(), rssBefore, duration.c_str());
  if (!out.empty()) {
    std::ofstream(out) << lastMosaic;
  }
  return 0;
}

// The cache's memory after one mosaic at each size, each size in a cache of
// its own.
int cacheMemory(const std::string& tiles, const std::string& picture,
                const std::vector<int64_t>& sizes) {
  loadQuietly(tiles);
  const std::string upload = readFile(picture);
  for (int64_t size : sizes) {
    mosaic::TileCache cache(mosaic::TILESDB, mosaic::TileCacheBytes());
    std::vector<Timed> times;
    auto result = timedMosaic(upload, size, &cache, times);
    if (!result.ok()) {
      return 1;
    }
    std::fprintf(stderr,
                 "RESULT cache tiles=%zu tile_size=%lld tiles_usable=%llu blocks=%llu "
                 "cache_mb=%.1f budget_mb=%.0f\n",
                 mosaic::CloneTilesDB().Size(), static_cast<long long>(size),
                 static_cast<unsigned long long>(result->summary.tiles),
                 static_cast<unsigned long long>(result->summary.blocks),
                 static_cast<double>(cache.Bytes()) / (1 << 20),
                 static_cast<double>(cache.Budget()) / (1 << 20));
  }
  return 0;
}

std::vector<fs::path> listFiles(const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The plain way to decode every file: read it whole, then header and pixels
// with one reused TurboJPEG handle and buffer.
double plainDecode(const std::vector<fs::path>& files) {
  tjhandle h = tjInitDecompress();
  std::vector<unsigned char> pixels;
  std::string bytes;
  const auto t0 = std::chrono::steady_clock::now();
  for (const fs::path& f : files) {
    bytes = readFile(f);
    int w = 0;
    int ht = 0;
    int ss = 0;
    int cs = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (tjDecompressHeader3(h, data, bytes.size(), &w, &ht, &ss, &cs) != 0) {
      continue;
    }
    pixels.resize(static_cast<size_t>(w) * ht * 4);
    tjDecompress2(h, data, bytes.size(), pixels.data(), w, 0, ht, TJPF_RGBA, 0);
  }
  const auto t1 = std::chrono::steady_clock::now();
  tjDestroy(h);
  return Seconds(t1 - t0).count();
}

int load(const std::string& tiles, int rounds) {
  const std::vector<fs::path> files = listFiles(tiles);
  std::vector<double> plain;
  std::vector<double> loading;
  (void)plainDecode(files);  // warm the page cache
  for (int i = 0; i < rounds; ++i) {
    plain.push_back(plainDecode(files));
    const auto t0 = std::chrono::steady_clock::now();
    loadQuietly(tiles);
    loading.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
  }
  const double n = static_cast<double>(files.size());
  const double p = *std::min_element(plain.begin(), plain.end());
  const double l = *std::min_element(loading.begin(), loading.end());
  std::fprintf(stderr,
               "RESULT load tiles=%zu rounds=%d plain_us_per_tile=%.2f tilesdb_us_per_tile=%.2f "
               "ratio=%.3f (medians %.2f / %.2f)\n",
               files.size(), rounds, p / n * 1e6, l / n * 1e6, l / p, median(plain) / n * 1e6,
               median(loading) / n * 1e6);
  return 0;
}

// The targets of a mosaic: each block's top-left pixel, in the order four
// workers that take turns would ask for them.
std::vector<mosaic::Color> blockTargets(const mosaic::Picture& picture, int64_t tileSize) {
  const int w = picture.Width();
  const int h = picture.Height();
  const mosaic::Rect q[4] = {
      {0, 0, w / 2, h / 2}, {w / 2, 0, w, h / 2}, {0, h / 2, w / 2, h}, {w / 2, h / 2, w, h}};
  std::vector<std::vector<mosaic::Color>> perQuadrant(4);
  for (int k = 0; k < 4; ++k) {
    for (int64_t y = q[k].y0; y < q[k].y1; y += tileSize) {
      for (int64_t x = q[k].x0; x < q[k].x1; x += tileSize) {
        const uint8_t* p = picture.At(static_cast<int>(x), static_cast<int>(y));
        perQuadrant[static_cast<size_t>(k)].push_back({p[0] * 257.0, p[1] * 257.0, p[2] * 257.0});
      }
    }
  }
  std::vector<mosaic::Color> targets;
  for (size_t i = 0;; ++i) {
    bool any = false;
    for (auto& list : perQuadrant) {
      if (i < list.size()) {
        targets.push_back(list[i]);
        any = true;
      }
    }
    if (!any) {
      return targets;
    }
  }
}

// The linear scan as first described: every remaining entry, strict <, then removal.
std::string linearNearest(const mosaic::Color& target,
                          std::unordered_map<std::string, mosaic::Color>& db) {
  std::string filename;
  double smallest = 1000000;
  for (const auto& [key, color] : db) {
    const double d = mosaic::distance(target, color);
    if (d < smallest) {
      filename = key;
      smallest = d;
    }
  }
  db.erase(filename);
  return filename;
}

int match(const std::string& tiles, const std::string& picturePath, int64_t tileSize) {
  loadQuietly(tiles);
  const mosaic::TileDB all = mosaic::CloneTilesDB();
  std::vector<std::pair<std::string, mosaic::Color>> entries;
  all.ForEach(
      [&](const std::string& k, const mosaic::Tile& t) { entries.emplace_back(k, t.color); });
  std::sort(entries.begin(), entries.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  const std::unordered_map<std::string, mosaic::Color> colorOf(entries.begin(), entries.end());
  auto picture = mosaic::DecodeJpeg(readFile(picturePath));
  if (!picture.ok()) {
    return 1;
  }
  const std::vector<mosaic::Color> targets = blockTargets(*picture, tileSize);
  for (size_t n : {size_t{1000}, size_t{2000}, size_t{5000}, size_t{10000}, size_t{20000}}) {
    if (n > entries.size()) {
      break;
    }
    mosaic::TileDB indexed;
    std::unordered_map<std::string, mosaic::Color> plain;
    for (size_t i = 0; i < n; ++i) {
      indexed.Insert(entries[i].first, mosaic::Tile{entries[i].second, 100, 100});
      plain.emplace(entries[i].first, entries[i].second);
    }
    auto t0 = std::chrono::steady_clock::now();
    indexed.PrepareIndex();
    const double build = Seconds(std::chrono::steady_clock::now() - t0).count();
    size_t ties = 0;
    size_t wrong = 0;
    // The two runs go one after the other, so that neither evicts the
    // other's data from the caches between queries.
    std::vector<std::string> answers;
    answers.reserve(targets.size());
    t0 = std::chrono::steady_clock::now();
    for (const mosaic::Color& target : targets) {
      answers.push_back(mosaic::Nearest(target, indexed));
    }
    const double indexedTime = Seconds(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < targets.size(); ++i) {
      const std::string b = linearNearest(targets[i], plain);
      const std::string& a = answers[i];
      // Equally near tiles may differ (a tie); anything else would be a
      // fault. The plain map then follows the indexed choice.
      if (a != b) {
        if (a.empty() || b.empty() ||
            mosaic::distance(targets[i], colorOf.at(a)) !=
                mosaic::distance(targets[i], colorOf.at(b))) {
          ++wrong;
        } else {
          ++ties;
          plain.erase(a);
          plain.emplace(b, colorOf.at(b));
        }
      }
    }
    const double linearTime = Seconds(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr,
                 "RESULT match tiles=%zu queries=%zu index_build_ms=%.2f indexed_total_ms=%.2f "
                 "indexed_us_per_query=%.3f linear_total_ms=%.1f linear_us_per_query=%.2f "
                 "speedup=%.0fx ties=%zu wrong=%zu\n",
                 n, targets.size(), build * 1e3, indexedTime * 1e3,
                 indexedTime / static_cast<double>(targets.size()) * 1e6, linearTime * 1e3,
                 linearTime / static_cast<double>(targets.size()) * 1e6, linearTime / indexedTime,
                 ties, wrong);
  }
  return 0;
}

// The EXIF block of a picture stored sideways (orientation 6, little-endian),
// inserted as an APP1 segment right after the SOI marker.
std::string sideways(const std::string& jpeg) {
  std::string block("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 32);
  const size_t length = block.size() + 2;
  std::string out = jpeg.substr(0, 2);
  out += "\xFF\xE1";
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length & 0xFF);
  out += block;
  out += jpeg.substr(2);
  return out;
}

// Turning a picture by its EXIF orientation, beside decoding it and beside
// the whole mosaic of the same upload stored sideways.
int orient(const std::string& tiles, const std::string& picture, int64_t tileSize, int rounds) {
  loadQuietly(tiles);
  const size_t tileCount = mosaic::CloneTilesDB().Size();
  const std::string plain = readFile(picture);
  const std::string upload = sideways(plain);
  if (mosaic::ExifOrientation(upload) != mosaic::Orientation::kRotate90) {
    std::fprintf(stderr, "orient: the sideways upload has no orientation\n");
    return 1;
  }
  mosaic::JpegDecoder decoder;
  mosaic::Picture stored;
  std::vector<double> decode;
  std::map<int, std::vector<double>> turn;
  std::vector<double> mosaicWall;
  uint64_t blocks = 0;
  uint64_t filled = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!decoder.Decode(plain, stored, mosaic::MaxPixels()).ok()) {
      return 1;
    }
    decode.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
    for (auto o : {mosaic::Orientation::kRotate90, mosaic::Orientation::kRotate180,
                   mosaic::Orientation::kRotate270, mosaic::Orientation::kMirrorHorizontal}) {
      mosaic::Picture p = stored;
      t0 = std::chrono::steady_clock::now();
      mosaic::TurnUpright(p, o);
      turn[static_cast<int>(o)].push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
    }
    base::StringReader reader(upload);
    t0 = std::chrono::steady_clock::now();
    auto result = mosaic::MakeMosaic(t0, reader, tileSize);
    mosaicWall.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
    if (!result.ok()) {
      std::fprintf(stderr, "MakeMosaic: %s\n", result.error().message.c_str());
      return 1;
    }
    blocks = result->summary.blocks;
    filled = result->summary.filled;
  }
  const double mosaicMedian = median(mosaicWall);
  std::fprintf(
      stderr,
      "RESULT orient picture=%dx%d tiles=%zu tile_size=%lld rounds=%d decode_median_ms=%.1f "
      "rotate90_median_ms=%.1f rotate180_median_ms=%.1f rotate270_median_ms=%.1f "
      "mirror_median_ms=%.1f mosaic_of_sideways_upload_median_s=%.3f blocks=%llu "
      "filled=%llu rotate90_share_of_mosaic=%.2f%%\n",
      stored.Width(), stored.Height(), tileCount, static_cast<long long>(tileSize), rounds,
      median(decode) * 1e3, median(turn[6]) * 1e3, median(turn[3]) * 1e3, median(turn[8]) * 1e3,
      median(turn[2]) * 1e3, mosaicMedian, static_cast<unsigned long long>(blocks),
      static_cast<unsigned long long>(filled), median(turn[6]) / mosaicMedian * 100);
  return 0;
}

// The mean over the picture's blocks (each quadrant's grid) of the distance,
// in 8-bit RGB, between the block's average colour in the picture and in the
// mosaic (whose blocks are `scale` times as large).
double meanColourError(const mosaic::Picture& picture, const mosaic::Picture& mosaic,
                       int64_t tileSize, int scale, bool lab = false) {
  double sum = 0;
  uint64_t blocks = 0;
  for (const mosaic::Rect& q : mosaic::quadrants(picture.Bounds())) {
    for (int64_t y = q.y0; y < q.y1; y += tileSize) {
      for (int64_t x = q.x0; x < q.x1; x += tileSize) {
        const mosaic::Rect block{static_cast<int>(x), static_cast<int>(y),
                                 static_cast<int>(std::min<int64_t>(x + tileSize, q.x1)),
                                 static_cast<int>(std::min<int64_t>(y + tileSize, q.y1))};
        const mosaic::Rect drawn{block.x0 * scale, block.y0 * scale, block.x1 * scale,
                                 block.y1 * scale};
        const mosaic::Color a = mosaic::BlockAverage(picture, block);
        const mosaic::Color b = mosaic::BlockAverage(mosaic, drawn);
        // In CIELAB: CIE76 colour difference (ToLab scales by 256).
        sum += lab ? std::sqrt(mosaic::squaredDistance(mosaic::ToLab(a), mosaic::ToLab(b))) / 256.0
                   : std::sqrt(mosaic::squaredDistance(a, b)) / 257.0;
        ++blocks;
      }
    }
  }
  return blocks == 0 ? 0 : sum / static_cast<double>(blocks);
}

// The mean over the picture's pixels of the distance, in 8-bit RGB, between
// each pixel and the average of its scale x scale cell of the mosaic.
double meanPixelError(const mosaic::Picture& picture, const mosaic::Picture& mosaic, int scale,
                      bool lab = false) {
  double sum = 0;
  uint64_t pixels = 0;
  const mosaic::Rect b = picture.Bounds();
  for (int y = b.y0; y < b.y1; ++y) {
    for (int x = b.x0; x < b.x1; ++x) {
      const mosaic::Rect cell{x * scale, y * scale, (x + 1) * scale, (y + 1) * scale};
      if (cell.x1 > mosaic.Width() || cell.y1 > mosaic.Height()) {
        continue;
      }
      const uint8_t* p = picture.At(x, y);
      const mosaic::Color a{p[0] * 257.0, p[1] * 257.0, p[2] * 257.0};
      const mosaic::Color m =
          scale == 1 ? mosaic::Color{mosaic.At(x, y)[0] * 257.0, mosaic.At(x, y)[1] * 257.0,
                                     mosaic.At(x, y)[2] * 257.0}
                     : mosaic::BlockAverage(mosaic, cell);
      sum += lab ? std::sqrt(mosaic::squaredDistance(mosaic::ToLab(a), mosaic::ToLab(m))) / 256.0
                 : std::sqrt(mosaic::squaredDistance(a, m)) / 257.0;
      ++pixels;
    }
  }
  return pixels == 0 ? 0 : sum / static_cast<double>(pixels);
}

// Block and pixel error of any mosaic of the picture (metapixel's too), in
// 8-bit RGB and as CIE76 colour differences.
int errors(const std::string& picturePath, const std::string& mosaicPath, int64_t tileSize,
           int scale) {
  auto picture = mosaic::DecodeJpeg(readFile(picturePath));
  auto made = mosaic::DecodeJpeg(readFile(mosaicPath), uint64_t{1} << 32);
  if (!picture.ok() || !made.ok()) {
    std::fprintf(stderr, "errors: cannot decode the picture or the mosaic\n");
    return 1;
  }
  std::fprintf(stderr,
               "RESULT errors mosaic=%s block_error=%.2f pixel_error=%.2f block_delta_e=%.2f "
               "pixel_delta_e=%.2f\n",
               mosaicPath.c_str(), meanColourError(*picture, *made, tileSize, scale),
               meanPixelError(*picture, *made, scale),
               meanColourError(*picture, *made, tileSize, scale, true),
               meanPixelError(*picture, *made, scale, true));
  return 0;
}

int look(const std::vector<std::string>& a) {
  const std::string& tiles = a[1];
  const std::string upload = readFile(a[2]);
  const int64_t tileSize = std::stoll(a[3]);
  const int runs = std::stoi(a[4]);
  mosaic::MosaicLook style;
  style.scale = std::stoi(a[5]);
  if (std::stoll(a[6]) >= 0) {
    style.repeatDistance = std::stoll(a[6]);
  }
  style.matching = a[7] == "average" ? mosaic::Matching::kAverage
                   : a[7] == "lab"   ? mosaic::Matching::kLab
                                     : mosaic::Matching::kTopLeft;
  style.blendPercent = std::stoi(a[8]);
  loadQuietly(tiles);
  const size_t tileCount = mosaic::CloneTilesDB().Size();
  const auto once = [&](mosaic::TileCache* cache, std::vector<Timed>& times) {
    mosaic::MosaicOptions options;
    options.tileCache = cache;
    options.keepJpeg = true;
    options.inlineMosaic = false;
    base::StringReader reader(upload);
    const double cpu0 = cpuSeconds();
    const auto t0 = mosaic::Clock::now();
    auto result = mosaic::MakeMosaic(t0, reader, tileSize, style, options);
    times.push_back(Timed{Seconds(mosaic::Clock::now() - t0).count(), cpuSeconds() - cpu0});
    if (!result.ok()) {
      std::fprintf(stderr, "MakeMosaic: %s\n", result.error().message.c_str());
    }
    return result;
  };
  std::vector<Timed> cold;
  std::vector<Timed> warm;
  for (int i = 0; i < runs; ++i) {
    mosaic::TileCache first(mosaic::TILESDB, mosaic::TileCacheBytes());
    if (!once(&first, cold).ok()) {
      return 1;
    }
  }
  mosaic::TileCache cache(mosaic::TILESDB, mosaic::TileCacheBytes());
  std::vector<Timed> filling;
  auto last = once(&cache, filling);
  for (int i = 0; i < runs && last.ok(); ++i) {
    last = once(&cache, warm);
  }
  if (!last.ok()) {
    return 1;
  }
  auto picture = mosaic::DecodeJpeg(upload);
  auto made = mosaic::DecodeJpeg(last->mosaicJpeg);
  if (!picture.ok() || !made.ok()) {
    return 1;
  }
  if (a.size() == 10) {
    std::ofstream(a[9], std::ios::binary) << last->mosaicJpeg;
  }
  std::fprintf(stderr,
               "RESULT look tiles=%zu tile_size=%lld scale=%d repeat=%s matching=%s blend=%d "
               "runs=%d output=%dx%d blocks=%llu filled=%llu cold_wall_median_s=%.3f "
               "cold_cpu_median_s=%.3f warm_wall_median_s=%.3f warm_cpu_median_s=%.3f "
               "peak_rss_mb=%.1f mean_colour_error=%.2f pixel_error=%.2f\n",
               tileCount, static_cast<long long>(tileSize), style.scale, a[6].c_str(), a[7].c_str(),
               style.blendPercent, runs, made->Width(), made->Height(),
               static_cast<unsigned long long>(last->summary.blocks),
               static_cast<unsigned long long>(last->summary.filled), medianOf(cold, &Timed::wall),
               medianOf(cold, &Timed::cpu), medianOf(warm, &Timed::wall),
               medianOf(warm, &Timed::cpu), peakRssMb(),
               meanColourError(*picture, *made, tileSize, style.scale),
               meanPixelError(*picture, *made, style.scale));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "picture") {
    return makePicture(a[1], std::stoi(a[2]), std::stoi(a[3]));
  }
  if ((a.size() == 5 || a.size() == 6) && a[0] == "make") {
    return make(a[1], a[2], std::stoll(a[3]), std::stoi(a[4]), a.size() == 6 ? a[5] : "");
  }
  if ((a.size() == 2 || a.size() == 3) && a[0] == "load") {
    return load(a[1], a.size() == 3 ? std::stoi(a[2]) : 3);
  }
  if ((a.size() == 4 || a.size() == 5) && a[0] == "orient") {
    return orient(a[1], a[2], std::stoll(a[3]), a.size() == 5 ? std::stoi(a[4]) : 3);
  }
  if (a.size() >= 4 && a[0] == "cache") {
    std::vector<int64_t> sizes;
    for (size_t i = 3; i < a.size(); ++i) {
      sizes.push_back(std::stoll(a[i]));
    }
    return cacheMemory(a[1], a[2], sizes);
  }
  if ((a.size() == 9 || a.size() == 10) && a[0] == "look") {
    return look(a);
  }
  if (a.size() == 5 && a[0] == "errors") {
    return errors(a[1], a[2], std::stoll(a[3]), std::stoi(a[4]));
  }
  if (a.size() == 4 && a[0] == "match") {
    return match(a[1], a[2], std::stoll(a[3]));
  }
  std::fprintf(
      stderr,
      "usage: bench_mosaic picture OUT W H | make TILES PICTURE SIZE RUNS [OUT] | "
      "load TILES [ROUNDS] | match TILES PICTURE SIZE | orient TILES PICTURE SIZE [ROUNDS] | "
      "cache TILES PICTURE SIZE... | look TILES PICTURE SIZE RUNS SCALE REPEAT MATCHING BLEND "
      "[OUT] | errors PICTURE MOSAIC SIZE SCALE\n");
  return 2;
}
