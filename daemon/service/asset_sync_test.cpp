// The asset sync against the stand-in service over TLS on loopback: texts and logo downloads, the
// schedule (daily timer, version hints, back-off) on a manual clock, and the logo's image checks.

#include "daemon/service/asset_sync.h"

#include <sys/stat.h>
#include <zlib.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/core/store.h"
#include "daemon/service/service_test_support.h"

namespace service_test {
namespace {

namespace fs = std::filesystem;
using zuzudaz::AssetSync;
using zuzudaz::RorezovClient;
using Texts = AssetSync::Texts;

// Randomness that always draws the same number, so every random delay is known.
class FixedRandom : public platform::Random {
 public:
  void fill(void* out, size_t n) override {
    uint64_t v = value.load();
    std::memset(out, 0, n);
    std::memcpy(out, &v, std::min(n, sizeof v));
  }
  std::atomic<uint64_t> value{0};
};

// --- images ----------------------------------------------------------------------------------

std::string encode(const QImage& image, const char* format) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format));
  return std::string(out.constData(), static_cast<size_t>(out.size()));
}

// Left half red, right half blue: shows which way an image was turned.
QImage picture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(0, 0, 255));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width / 2; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
  }
  return image;
}

// A JPEG whose orientation tag says "turn 90 degrees clockwise to view" (value 6).
std::string withOrientation6(const std::string& jpeg) {
  static const char app1[] =
      "\xff\xe1\x00\x22"
      "Exif\x00\x00"
      "MM\x00\x2a\x00\x00\x00\x08"
      "\x00\x01"
      "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
      "\x00\x00\x00\x00";
  return jpeg.substr(0, 2) + std::string(app1, sizeof app1 - 1) + jpeg.substr(2);
}

void be32(std::string& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void chunk(std::string& png, const char* type, const std::string& data) {
  be32(png, static_cast<uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  png += typed;
  be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                        static_cast<uInt>(typed.size()))));
}

// A black PNG of the given size and pixel layout, written row by row so even a very large one
// costs little memory here.
std::string blackPng(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colorType,
                     size_t bytesPerPixel) {
  std::string header;
  be32(header, width);
  be32(header, height);
  header += {static_cast<char>(bitDepth), static_cast<char>(colorType), 0, 0, 0};
  z_stream z{};
  deflateInit(&z, 1);
  std::string row(1 + width * bytesPerPixel, '\0');
  std::string compressed;
  char buffer[1 << 16];
  for (uint32_t y = 0; y < height; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      compressed.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", compressed);
  chunk(png, "IEND", "");
  return png;
}

// The first half of the bytes: the picture ends in the middle of its data.
std::string cutInHalf(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

// A PNG that declares a picture of width x height and holds no data.
std::string pngDeclaring(uint32_t width, uint32_t height) {
  std::string header;
  be32(header, width);
  be32(header, height);
  header += {8, 6, 0, 0, 0};
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IEND", "");
  return png;
}

// The JPEG with its frame header changed to declare width x height.
std::string jpegDeclaring(std::string jpeg, uint16_t width, uint16_t height) {
  const size_t frame = jpeg.find("\xff\xc0");
  EXPECT_NE(frame, std::string::npos);
  if (frame == std::string::npos) return jpeg;
  jpeg[frame + 5] = static_cast<char>(height >> 8);
  jpeg[frame + 6] = static_cast<char>(height & 0xff);
  jpeg[frame + 7] = static_cast<char>(width >> 8);
  jpeg[frame + 8] = static_cast<char>(width & 0xff);
  return jpeg;
}

const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

QImage decodedPng(const std::string& bytes) {
  EXPECT_TRUE(bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)));
  return QImage::fromData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())), "PNG");
}

// --- pure rules --------------------------------------------------------------------------------

TEST(AssetRulesTest, AcceptableTexts) {
  std::string e = "e\xcc\x81";  // "e" and a combining accent: one character, two scalars
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"", false},
      {std::string(300, 'a'), true},
      {std::string(301, 'a'), false},
      {std::string(299, 'a') + e, true},
      {std::string(300, 'a') + e, false},
      {"Sign in\nwith your phone", true},
      {"Sign\tin", false},
      {"Sign in\r\n", false},
      {"Sign\xe2\x80\x8bin", false},   // zero-width space (a format character)
      {"Sign\xc2\xadin", false},       // soft hyphen
      {"\xef\xbb\xbfSign in", false},  // byte order mark
      {"Sign\xc2\x85in", false},       // next line (a control character)
      {"\xc3\x9c\xc3\xa7 ay \xf0\x9f\x98\x80", true},
      {"Sign \xff in", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssetSync::acceptable(c.text), c.accepted) << c.text;
  }
}

TEST(AssetRulesTest, CandidateURLs) {
  using V = std::vector<std::string>;
  struct Case {
    std::string watermark, apiBase;
    V expected;
  } cases[] = {
      {"files/logo.png",
       "https://id.example/api",
       {"https://id.example/files/logo.png", "https://id.example/api/files/logo.png"}},
      {"/files/logo.png",
       "https://id.example/api/",
       {"https://id.example/files/logo.png", "https://id.example/api/files/logo.png"}},
      {"files/logo.png",
       "https://id.example:8443/tenant/API",
       {"https://id.example:8443/tenant/files/logo.png",
        "https://id.example:8443/tenant/API/files/logo.png"}},
      {"files/logo.png", "https://id.example/base", {"https://id.example/base/files/logo.png"}},
      {"https://cdn.example/l.png", "https://id.example/api", {"https://cdn.example/l.png"}},
      {"HTTPS://cdn.example/l.png", "https://id.example/api", {"HTTPS://cdn.example/l.png"}},
      {"http://cdn.example/l.png", "https://id.example/api", {}},
      {"ftp://cdn.example/l.png", "https://id.example/api", {}},
      {"files/x://y.png", "https://id.example/api", {}},
      {"https://cdn.example/l.png\n", "https://id.example/api", {}},
      {"https://", "https://id.example/api", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssetSync::candidateURLs(c.watermark, c.apiBase), c.expected) << c.watermark;
  }
}

// Image work on a thread of its own, as the daemon does it on the asset queue: the leak check of
// sanitizer builds cannot walk the per-thread state that the image plug-ins leave on a thread that
// is still alive at exit (the main thread).
void onImageThread(const std::function<void()>& work) { std::thread(work).join(); }

TEST(AssetRulesTest, NormalizeImages) {
  onImageThread([] {
    struct Case {
      const char* name;
      std::string bytes;
      int width, height;  // 0: refused
    } cases[] = {
        {"wide JPEG", encode(picture(4000, 1000), "JPEG"), 256, 64},
        {"small PNG", encode(picture(100, 50), "PNG"), 100, 50},
        {"tall PNG", encode(picture(300, 600), "PNG"), 128, 256},
        {"turned JPEG", withOrientation6(encode(picture(400, 100), "JPEG")), 64, 256},
        {"too wide", blackPng(9000, 10, 8, 2, 3), 0, 0},
        {"GIF", kGif, 0, 0},
        {"HTML", "<!DOCTYPE html><html><body>Not found</body></html>", 0, 0},
        {"too many bytes", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16'777'209, 'x'), 0,
         0},
        {"PNG signature, broken data", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage", 0, 0},
        {"JPEG start, broken data", std::string("\xff\xd8\xff\xe0", 4) + std::string(200, '\x13'),
         0, 0},
        {"truncated PNG", cutInHalf(encode(picture(300, 600), "PNG")), 0, 0},
        {"truncated JPEG", cutInHalf(encode(picture(400, 100), "JPEG")), 0, 0},
        {"JPEG data ending early at its end marker",
         cutInHalf(encode(picture(400, 100), "JPEG")) + "\xff\xd9", 0, 0},
        {"PNG declaring a huge size", pngDeclaring(0x7fffffff, 0x7fffffff), 0, 0},
        {"JPEG declaring a huge size", jpegDeclaring(encode(picture(40, 10), "JPEG"), 65000, 65000),
         0, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto png = AssetSync::normalize(c.bytes);
      if (c.width == 0) {
        EXPECT_FALSE(png);
        continue;
      }
      ASSERT_TRUE(png);
      QImage image = decodedPng(*png);
      EXPECT_EQ(image.width(), c.width);
      EXPECT_EQ(image.height(), c.height);
      if (std::string_view(c.name) == "turned JPEG") {
        // The red left half of the stored picture is on top once it is upright.
        QColor top = image.pixelColor(image.width() / 2, 10);
        QColor bottom = image.pixelColor(image.width() / 2, image.height() - 10);
        EXPECT_GT(top.red(), 200);
        EXPECT_LT(top.blue(), 60);
        EXPECT_GT(bottom.blue(), 200);
        EXPECT_LT(bottom.red(), 60);
      }
    }
  });
}

// The largest edge the rules allow is decoded, but a picture whose decoded form would not fit the
// decoder's allocation limit is refused before decoding.
TEST(AssetRulesTest, NormalizeAtTheDecoderLimit) {
  auto largest = AssetSync::normalize(blackPng(8192, 8192, 8, 6, 4));
  ASSERT_TRUE(largest);
  QImage image = decodedPng(*largest);
  EXPECT_EQ(image.size(), QSize(256, 256));
  // 16 bits per channel with alpha: 8 bytes per pixel once decoded, over 256 MiB.
  EXPECT_FALSE(AssetSync::normalize(blackPng(6000, 6000, 16, 4, 4)));
}

// --- downloads ---------------------------------------------------------------------------------

class AssetSyncTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    fs::create_directories(root.path(std::string(zuzudaz::Paths::dataDir)));
    ::chmod(root.path(std::string(zuzudaz::Paths::dataDir)).c_str(), 0700);
    standin->setWatermark(std::nullopt);  // no logo unless a test names one
    make();
  }

  void TearDown() override {
    sync.reset();
    ServiceTest::TearDown();
  }

  // A fresh asset sync (the previous one is stopped first).
  void make() {
    sync.reset();
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended.clear();
    }
    baselined = false;
    AssetSync::Options o;
    o.root = root.root();
    o.client = [this]() -> std::optional<RorezovClient> {
      if (!configured) return std::nullopt;
      return RorezovClient::make(config, context);
    };
    o.downloadEnded = [this](std::string_view kind) {
      std::lock_guard<std::mutex> lock(mutex);
      ended.emplace_back(kind);
      changed.notify_all();
    };
    sync = std::make_unique<AssetSync>(clock, random, o);
  }

  size_t endedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return ended.size();
  }
  // Waits until `n` downloads have ended since the asset sync was made.
  void awaitEnded(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return ended.size() >= n; }))
        << ended.size() << " of " << n << " downloads ended";
  }
  // Runs refreshNow() and waits for both of its downloads.
  void refresh() {
    size_t before = endedCount();
    sync->refreshNow();
    awaitEnded(before + 2);
  }

  // Whether an unforced download of `kind` ("texts" or "logo") passes the back-off gate now: a
  // changed version is announced with a zero delay and the service is watched for its request.
  bool unforcedDownloadRuns(std::string_view kind) {
    random.value = 0;
    if (!baselined) {
      sync->hint("v0", "v0");
      baselined = true;
    }
    std::string version = "v" + std::to_string(++versionCounter);
    Endpoint endpoint = kind == "texts" ? Endpoint::Languages : Endpoint::Branding;
    size_t requestsBefore = standin->requests(endpoint).size();
    size_t before = endedCount();
    if (kind == "texts") {
      sync->hint(version, std::nullopt);
    } else {
      sync->hint(std::nullopt, version);
    }
    awaitEnded(before + 1);
    return standin->requests(endpoint).size() > requestsBefore;
  }

  std::string dataPath(const std::string& name) const {
    return root.path(std::string(zuzudaz::Paths::dataDir) + "/" + name);
  }
  std::optional<std::string> fileContent(const std::string& name) const {
    if (!fs::exists(dataPath(name))) return std::nullopt;
    return root.readFile(std::string(zuzudaz::Paths::dataDir) + "/" + name);
  }
  struct stat statOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(dataPath(name).c_str(), &st), 0) << name;
    return st;
  }
  std::set<std::string> dataFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dataPath(""))) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  static Json values(const Texts& texts) {
    Json list = Json::array();
    for (const auto& [key, value] : texts) list.push_back({{"Key", key}, {"Value", value}});
    return list;
  }
  static Answer textsAnswer(const Json& list) {
    return Answer::json(200, {{"Success", true}, {"Data", Json::array({{{"Values", list}}})}});
  }

  FixedRandom random;
  bool configured = true;
  bool baselined = false;
  int versionCounter = 0;
  std::unique_ptr<AssetSync> sync;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ended;
};

const Texts kEnglish = {{"IdentityClient.Mac.Title", "Sign in"},
                        {"IdentityClient.Mac.Hint", "Scan the code\nwith your phone"}};
const Texts kTurkish = {{"IdentityClient.Mac.Title", "Oturum a\xc3\xa7"}};

TEST_F(AssetSyncTest, TextsKeepOnlyAcceptedValuesAndAreStoredOnce) {
  Json en = values(kEnglish);
  en.push_back({{"Key", "Other.Mac.Title"}, {"Value", "no prefix"}});
  en.push_back({{"Key", "IdentityClient.Mac.Long"}, {"Value", std::string(301, 'x')}});
  en.push_back({{"Key", "IdentityClient.Mac.Max"}, {"Value", std::string(300, 'x')}});
  en.push_back({{"Key", "IdentityClient.Mac.Tab"}, {"Value", "a\tb"}});
  en.push_back({{"Key", "IdentityClient.Mac.Empty"}, {"Value", ""}});
  en.push_back({{"Key", "IdentityClient.Mac.Number"}, {"Value", 5}});
  en.push_back({{"Key", 7}, {"Value", "key not a text"}});
  en.push_back({{"Key", "IdentityClient.Mac.Title"}, {"Value", "Sign in now"}});  // later wins
  standin->setTexts("en", en);
  standin->setTexts("tr", values(kTurkish));

  refresh();
  Texts expected = kEnglish;
  expected["IdentityClient.Mac.Max"] = std::string(300, 'x');
  expected["IdentityClient.Mac.Title"] = "Sign in now";
  EXPECT_EQ(sync->texts("en"), expected);
  EXPECT_EQ(sync->texts("tr"), kTurkish);
  EXPECT_EQ(sync->texts("de"), expected);
  EXPECT_EQ(sync->texts(""), expected);

  EXPECT_EQ(fileContent("texts-en.json"), Json(expected).dump());
  EXPECT_EQ(fileContent("texts-tr.json"), Json(kTurkish).dump());
  EXPECT_EQ(statOf("texts-en.json").st_mode & 07777, 0600u);
  EXPECT_EQ(statOf("texts-tr.json").st_mode & 07777, 0600u);

  // The same texts again: the files are not rewritten.
  ino_t enInode = statOf("texts-en.json").st_ino;
  ino_t trInode = statOf("texts-tr.json").st_ino;
  refresh();
  EXPECT_EQ(statOf("texts-en.json").st_ino, enInode);
  EXPECT_EQ(statOf("texts-tr.json").st_ino, trInode);

  // Each request named its language and the key prefix.
  auto requests = standin->requests(Endpoint::Languages);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].query, (std::multimap<std::string, std::string>{
                                   {"name", "en"}, {"prefix", "IdentityClient.Mac."}}));
  EXPECT_EQ(requests[1].query, (std::multimap<std::string, std::string>{
                                   {"name", "tr"}, {"prefix", "IdentityClient.Mac."}}));
}

TEST_F(AssetSyncTest, LanguageAnswersThatFailOrOfferNothing) {
  Json good = values(kEnglish);
  struct Case {
    const char* name;
    Answer answer;
    bool failed;
  } cases[] = {
      {"server error", Answer::json(500, {{"Success", false}, {"Message", "down"}}), true},
      {"no success", Answer::json(200, {{"Success", false}, {"Data", Json::array()}}), true},
      {"success as text",
       Answer::json(200, {{"Success", "true"}, {"Data", Json::array({{{"Values", good}}})}}), true},
      {"created",
       Answer::json(201, {{"Success", true}, {"Data", Json::array({{{"Values", good}}})}}), true},
      {"data an object", Answer::json(200, {{"Success", true}, {"Data", {{"Values", good}}}}),
       true},
      {"data with a number",
       Answer::json(200, {{"Success", true}, {"Data", Json::array({{{"Values", good}}, 5})}}),
       true},
      {"not JSON", Answer::text(200, "<html></html>"), true},
      {"no answer", Answer::drop(), true},
      {"empty data", Answer::json(200, {{"Success", true}, {"Data", Json::array()}}), false},
      {"no values", Answer::json(200, {{"Success", true}, {"Data", Json::array({Json::object()})}}),
       false},
      {"values with a number",
       textsAnswer(Json::array({{{"Key", "IdentityClient.Mac.Title"}, {"Value", "New"}}, 5})),
       false},
      {"only refused values",
       textsAnswer(Json::array({{{"Key", "IdentityClient.Mac.Title"}, {"Value", "a\rb"}}})), false},
  };
  standin->setTexts("en", good);
  standin->setTexts("tr", values(kTurkish));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    refresh();  // the service's own texts
    ASSERT_EQ(sync->texts("en"), kEnglish);
    clock.advance(std::chrono::seconds(1));
    standin->script(Endpoint::Languages, c.answer);
    refresh();
    EXPECT_EQ(sync->texts("en"), kEnglish);
    EXPECT_EQ(sync->texts("tr"), kTurkish);
    EXPECT_EQ(fileContent("texts-en.json"), Json(kEnglish).dump());
    // A failed download doubles the wait before the next unforced one.
    clock.advance(std::chrono::seconds(600));
    EXPECT_EQ(unforcedDownloadRuns("texts"), !c.failed);
  }
}

TEST_F(AssetSyncTest, OneFailedLanguageStillUpdatesTheOther) {
  standin->setTexts("en", values(kEnglish));
  standin->script(Endpoint::Languages, textsAnswer(values(kEnglish)));
  standin->script(Endpoint::Languages, Answer::json(500, {{"Success", false}}));
  refresh();
  EXPECT_EQ(sync->texts("en"), kEnglish);
  EXPECT_EQ(fileContent("texts-en.json"), Json(kEnglish).dump());
  EXPECT_EQ(sync->texts("tr"), Texts{});
  EXPECT_FALSE(fileContent("texts-tr.json"));
  // The download counts as failed: 1,200 s, not 600 s, until the next unforced one.
  clock.advance(std::chrono::seconds(1199));
  EXPECT_FALSE(unforcedDownloadRuns("texts"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(unforcedDownloadRuns("texts"));
}

TEST_F(AssetSyncTest, BackoffBetweenUnforcedDownloads) {
  standin->setTexts("en", values(kEnglish));
  refresh();
  // Within 600 s of a download, even a successful one, unforced downloads are skipped; forced
  // ones always run.
  clock.advance(std::chrono::seconds(599));
  EXPECT_FALSE(unforcedDownloadRuns("texts"));
  size_t before = standin->requests(Endpoint::Languages).size();
  refresh();
  EXPECT_EQ(standin->requests(Endpoint::Languages).size(), before + 2);

  // Three failures in a row: 4,800 s.
  for (int i = 0; i < 3; ++i) {
    standin->script(Endpoint::Languages, Answer::json(503, {{"Success", false}}));
    refresh();
  }
  clock.advance(std::chrono::seconds(4799));
  EXPECT_FALSE(unforcedDownloadRuns("texts"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(unforcedDownloadRuns("texts"));  // succeeds: back to 600 s
  clock.advance(std::chrono::seconds(600));
  EXPECT_TRUE(unforcedDownloadRuns("texts"));
}

// However many failures in a row, the wait stays at six hours.
TEST_F(AssetSyncTest, BackoffStaysAtSixHoursAfterManyFailures) {
  zuzudaz::AppConfig service = config;
  config.AccountURL = "https://127.0.0.1:1";  // nothing listens: each download fails at once
  for (int i = 0; i < 63; ++i) sync->refreshNow();
  awaitEnded(126);
  config = service;
  // Counts where a doubling done in 64-bit integers would have run over.
  for (int failures : {63, 64, 65}) {
    SCOPED_TRACE(failures);
    clock.advance(std::chrono::seconds(21'599));
    EXPECT_FALSE(unforcedDownloadRuns("logo"));
    clock.advance(std::chrono::seconds(1));
    standin->script(Endpoint::Branding, Answer::json(500, {{"Success", false}}));
    EXPECT_TRUE(unforcedDownloadRuns("logo"));
  }
}

TEST_F(AssetSyncTest, VersionHints) {
  random.value = 120;  // every random delay is 120 s
  standin->setTexts("en", values(kEnglish));
  // The first versions after start-up are only the baseline.
  sync->hint("L1", "B1");
  // Equal, empty and missing versions change nothing.
  sync->hint("L1", "");
  sync->hint(std::nullopt, "B1");
  refresh();  // runs after the hints on the asset queue
  EXPECT_EQ(clock.waiters(), 0u);

  // Ten minutes later a new language version queues an unforced texts download 120 s later.
  clock.advance(std::chrono::seconds(600));
  size_t before = endedCount();
  sync->hint("L2", "B1");
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(endedCount(), before);
  clock.advance(std::chrono::seconds(1));
  awaitEnded(before + 1);
  EXPECT_EQ(ended.back(), "texts");
  EXPECT_EQ(standin->requests(Endpoint::Languages).size(), 4u);

  // A new branding version queues a logo download.
  clock.advance(std::chrono::seconds(600));
  sync->hint("L2", "B2");
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(std::chrono::seconds(120));
  awaitEnded(before + 2);
  EXPECT_EQ(ended.back(), "logo");
  EXPECT_EQ(standin->requests(Endpoint::Branding).size(), 2u);
  EXPECT_EQ(standin->requests(Endpoint::Languages).size(), 4u);
}

TEST_F(AssetSyncTest, DailyTimerStartsWithinAMinute) {
  for (uint64_t draw : {0u, 55u}) {
    SCOPED_TRACE(draw);
    random.value = draw;
    make();
    size_t languages = standin->requests(Endpoint::Languages).size();
    sync->start();
    auto first = std::chrono::seconds(5 + draw);
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(first - std::chrono::seconds(1));
    EXPECT_EQ(endedCount(), 0u);
    clock.advance(std::chrono::seconds(1));
    awaitEnded(2);
    EXPECT_EQ(ended, (std::vector<std::string>{"texts", "logo"}));
    EXPECT_EQ(standin->requests(Endpoint::Languages).size(), languages + 2);
    // Forced: a day later it runs again whatever the back-off says.
    clock.advance(std::chrono::hours(24));
    awaitEnded(4);
    EXPECT_EQ(standin->requests(Endpoint::Languages).size(), languages + 4);
  }
}

TEST_F(AssetSyncTest, StartLoadsTheStoredFiles) {
  const std::string dir(zuzudaz::Paths::dataDir);
  root.writeFile(dir + "/texts-en.json", R"({"IdentityClient.Mac.Title":"Tab\there"})", 0600);
  root.writeFile(dir + "/texts-tr.json", R"({"IdentityClient.Mac.Title":5})", 0600);
  root.writeFile(dir + "/branding-logo.png", "stored logo bytes", 0600);
  root.writeFile(std::string(zuzudaz::Paths::logoFile), "legacy", 0644);
  sync->start();
  // Served as stored, even a text a download would now refuse.
  EXPECT_EQ(sync->texts("en"), (Texts{{"IdentityClient.Mac.Title", "Tab\there"}}));
  EXPECT_EQ(sync->texts("tr"), Texts{});
  EXPECT_EQ(sync->logo(), "stored logo bytes");
  EXPECT_FALSE(fs::exists(root.path(std::string(zuzudaz::Paths::logoFile))));
}

TEST_F(AssetSyncTest, NoConfigurationNoDownload) {
  configured = false;
  refresh();
  EXPECT_THAT(standin->requests(), ::testing::IsEmpty());
  EXPECT_EQ(sync->texts("en"), Texts{});
  EXPECT_FALSE(sync->logo());
}

// --- logo ------------------------------------------------------------------------------------

TEST_F(AssetSyncTest, LogoDownloads) {
  const std::string jpeg = encode(picture(4000, 1000), "JPEG");
  const auto normalized = AssetSync::normalize(jpeg);
  ASSERT_TRUE(normalized);
  auto image = [&](int status = 200) {
    Answer a = Answer::empty(status);
    a.body = jpeg;
    a.headers["Content-Type"] = "image/jpeg";
    return a;
  };
  const std::string absolute = standin->accountURL() + "/abs/logo.png";
  std::string oversize(16'777'217, 'x');
  Answer big = Answer::empty(200);
  big.body = oversize;

  // The logo held before each case: one downloaded earlier.
  Answer oldImage = Answer::empty(200);
  oldImage.body = encode(picture(100, 50), "PNG");
  const auto old = AssetSync::normalize(*oldImage.body);
  ASSERT_TRUE(old);

  enum class Logo { Old, New, None };
  struct Case {
    const char* name;
    std::optional<std::string> watermark;
    std::optional<Answer> atWebRoot, underApi, absolute;  // none: 404
    std::optional<Answer> branding;                       // none: the stand-in's own
    Logo logo;
    bool failed;
    std::vector<std::string> fetched;  // file paths requested, in order
  } cases[] = {
      {"relative", "files/logo.png", image(), {}, {}, {}, Logo::New, false, {"/files/logo.png"}},
      {"blank", " \t\xc2\xa0 ", {}, {}, {}, {}, Logo::None, false, {}},
      {"no member", std::nullopt, {}, {}, {}, {}, Logo::None, false, {}},
      {"absolute", absolute, {}, {}, image(), {}, Logo::New, false, {"/abs/logo.png"}},
      {"absolute upper case",
       "HTTPS://" + absolute.substr(8),
       {},
       {},
       image(),
       {},
       Logo::New,
       false,
       {"/abs/logo.png"}},
      {"plain HTTP", "http://" + absolute.substr(8), {}, {}, image(), {}, Logo::None, false, {}},
      {"other scheme", "ftp://127.0.0.1/logo.png", {}, {}, {}, {}, Logo::None, false, {}},
      {"line break", absolute + "\n", {}, {}, image(), {}, Logo::None, false, {}},
      {"404 then 500",
       "files/logo.png",
       {},
       Answer::text(500, "oops"),
       {},
       {},
       Logo::Old,
       true,
       {"/files/logo.png", "/api/files/logo.png"}},
      {"500 then 404",
       "files/logo.png",
       Answer::text(500, "oops"),
       {},
       {},
       {},
       Logo::None,
       false,
       {"/files/logo.png", "/api/files/logo.png"}},
      {"empty then image",
       "files/logo.png",
       Answer::empty(200),
       image(),
       {},
       {},
       Logo::New,
       false,
       {"/files/logo.png", "/api/files/logo.png"}},
      {"HTML page",
       "files/logo.png",
       Answer::text(200, "<html><body>Welcome</body></html>"),
       {},
       {},
       {},
       Logo::None,
       false,
       {"/files/logo.png"}},
      {"GIF",
       "files/logo.png",
       Answer::text(200, kGif),
       {},
       {},
       {},
       Logo::None,
       false,
       {"/files/logo.png"}},
      {"too large", absolute, {}, {}, big, {}, Logo::Old, true, {"/abs/logo.png"}},
      {"dropped", absolute, {}, {}, Answer::drop(), {}, Logo::Old, true, {"/abs/logo.png"}},
      {"branding fails",
       "files/logo.png",
       image(),
       {},
       {},
       Answer::json(500, {{"Success", false}}),
       Logo::Old,
       true,
       {}},
      {"branding without success",
       "files/logo.png",
       image(),
       {},
       {},
       Answer::json(200, {{"Success", false}}),
       Logo::Old,
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    standin->setWatermark("files/old.png");
    standin->setFile("/files/old.png", oldImage);
    refresh();
    ASSERT_EQ(sync->logo(), old);
    clock.advance(std::chrono::seconds(1));
    standin->setWatermark(c.watermark);
    standin->setFile("/files/logo.png", c.atWebRoot.value_or(Answer::text(404, "Not Found")));
    standin->setFile("/api/files/logo.png", c.underApi.value_or(Answer::text(404, "Not Found")));
    standin->setFile("/abs/logo.png", c.absolute.value_or(Answer::text(404, "Not Found")));
    if (c.branding) standin->script(Endpoint::Branding, *c.branding);
    size_t files = standin->requests(Endpoint::File).size();
    logs.clear();

    refresh();
    switch (c.logo) {
      case Logo::Old:
        EXPECT_EQ(sync->logo(), old);
        EXPECT_EQ(fileContent("branding-logo.png"), old);
        EXPECT_FALSE(logs.contains("tenant logo"));
        break;
      case Logo::New:
        EXPECT_EQ(sync->logo(), normalized);
        EXPECT_EQ(fileContent("branding-logo.png"), normalized);
        EXPECT_EQ(statOf("branding-logo.png").st_mode & 07777, 0600u);
        EXPECT_TRUE(logs.has(platform::log::Level::Info, "tenant logo updated"));
        break;
      case Logo::None:
        EXPECT_FALSE(sync->logo());
        EXPECT_FALSE(fileContent("branding-logo.png"));
        EXPECT_TRUE(logs.has(platform::log::Level::Info, "tenant logo removed"));
        break;
    }
    std::vector<std::string> fetched;
    auto all = standin->requests(Endpoint::File);
    for (size_t i = files; i < all.size(); ++i) {
      fetched.push_back(all[i].path);
      // The logo's host gets none of the service's headers.
      EXPECT_FALSE(all[i].hasHeader("rorezov-appkey"));
      EXPECT_FALSE(all[i].hasHeader("content-type"));
    }
    EXPECT_EQ(fetched, c.fetched);
    // Only the stored logo (never the downloaded bytes) and no temporary file lie on disk.
    for (const std::string& name : dataFiles()) {
      EXPECT_TRUE(name == "branding-logo.png" || name.starts_with("texts-")) << name;
    }
    clock.advance(std::chrono::seconds(600));
    EXPECT_EQ(unforcedDownloadRuns("logo"), !c.failed);
  }
}

TEST_F(AssetSyncTest, SameLogoAgainWritesAndLogsNothing) {
  Answer png = Answer::empty(200);
  png.body = encode(picture(100, 50), "PNG");
  standin->setWatermark("files/logo.png");
  standin->setFile("/files/logo.png", png);
  refresh();
  ASSERT_TRUE(sync->logo());
  ino_t inode = statOf("branding-logo.png").st_ino;
  logs.clear();
  refresh();
  EXPECT_EQ(statOf("branding-logo.png").st_ino, inode);
  EXPECT_FALSE(logs.contains("tenant logo"));
}

// A logo download that never completes is given up 20 s (on the daemon's clock) after it began.
TEST_F(AssetSyncTest, StalledLogoDownloadEndsAfterTwentySeconds) {
  Answer oldImage = Answer::empty(200);
  oldImage.body = encode(picture(100, 50), "PNG");
  standin->setWatermark("files/old.png");
  standin->setFile("/files/old.png", oldImage);
  refresh();
  auto old = sync->logo();
  ASSERT_TRUE(old);
  standin->setWatermark(standin->accountURL() + "/abs/logo.png");
  standin->setFile("/abs/logo.png", Answer::stall());
  size_t before = endedCount();
  size_t files = standin->requests(Endpoint::File).size();
  sync->refreshNow();
  ASSERT_TRUE(standin->awaitRequests(Endpoint::File, files + 1));
  ASSERT_EQ(endedCount(), before + 1);  // the texts
  clock.advance(std::chrono::seconds(19));
  EXPECT_EQ(endedCount(), before + 1);
  clock.advance(std::chrono::seconds(1));
  awaitEnded(before + 2);
  EXPECT_EQ(sync->logo(), old);
  standin->releaseStalls();
  clock.advance(std::chrono::seconds(600));
  EXPECT_FALSE(unforcedDownloadRuns("logo"));  // counted as a failure
}

}  // namespace
}  // namespace service_test
