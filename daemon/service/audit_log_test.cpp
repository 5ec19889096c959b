// The audit log: queue lines as recorded, and the drain ticks against the stand-in service over
// TLS on loopback, driven on a manual clock.

#include "daemon/service/audit_log.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "daemon/core/store.h"
#include "daemon/service/service_test_support.h"

namespace service_test {
namespace {

namespace fs = std::filesystem;
using zuzudaz::AuditLog;
using zuzudaz::RorezovClient;
using EventType = AuditLog::EventType;

// The form record() gives auditId: newUuid() in lower case. The ids are random, so tests match
// version digit 4 and a variant of 8, 9, a or b instead of a fixed value.
const std::regex kLowerUuid(
    "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// The form drain() gives an entry whose queue line has no auditId: a new UUID passed through
// toupper. The letter case tells such an id from one made by record().
const std::regex kUpperUuid(
    "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");

// Runs a real AuditLog over a temporary root, with the manual clock moving its timer. Drain ticks
// run on the log's own queue, so a test must wait for the tick to end, through `ticks` and
// `changed`, before it looks at the file, the logs or the requests.
class AuditLogTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // record() creates the queue file but not its directory. Without this directory open() would
    // fail and events would be dropped without a word.
    fs::create_directories(root.path(std::string(zuzudaz::Paths::dataDir)));
    make();
  }

  void TearDown() override {
    audit.reset();
    ServiceTest::TearDown();
  }

  void make() {
    // Ends an earlier log before the new one exists, so that two logs never work on the same queue
    // file.
    audit.reset();
    AuditLog::Options o;
    o.root = root.root();
    // Called anew for each drain that is not skipped, so a change of `configured` takes effect at
    // the next such tick.
    o.client = [this]() -> std::optional<RorezovClient> {
      if (!configured) return std::nullopt;
      return RorezovClient::make(config, context);
    };
    // Runs on the audit queue, not on the test's thread, hence the lock. Skipped ticks are counted
    // too, which lets tick() wait for those as well.
    o.tickEnded = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++ticks;
      changed.notify_all();
    };
    audit = std::make_unique<AuditLog>(clock, platform::Random::system(), system, o);
  }

  // Starts the timer and runs its ticks one by one: 20 s after the start, then every 30 s.
  void tick(int count = 1) {
    for (int i = 0; i < count; ++i) {
      size_t before;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Read before the clock moves. Read afterwards, it might already include the tick just
        // caused, and the wait below would never see a higher value.
        before = ticks;
      }
      if (!started) {
        audit->start();
        started = true;
        clock.advance(std::chrono::seconds(20));
      } else {
        clock.advance(std::chrono::seconds(30));
      }
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate covers a tick that ended before the wait began. The 60 seconds are real
      // time, a bound for a hanging drain; a failure here leaves only this helper, and the calling
      // test goes on.
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return ticks > before; }));
    }
  }

  // The running number in the reason makes every recorded line distinct across calls, so
  // comparisons of queue content also show which events are left.
  void record(int count, EventType type = EventType::UserLoginSuccess) {
    for (int i = 0; i < count; ++i) {
      audit->record(type, alice.name, alice.userId, "QR", "online", "login",
                    "reason_" + std::to_string(++recorded));
    }
  }

  std::string queuePath() const {
    return root.path(std::string(zuzudaz::Paths::dataDir) + "/audit-queue.jsonl");
  }
  // A missing file reads as empty, so a check against "" does not tell an emptied queue from an
  // absent one.
  std::string queueContent() const {
    std::ifstream in(queuePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Splits by the rule of AuditLog::readLines(): blank lines are left out, and a last line without
  // a newline still counts.
  std::vector<std::string> queueLines() const {
    std::vector<std::string> lines;
    std::string content = queueContent();
    size_t start = 0;
    while (start < content.size()) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      if (end > start) lines.push_back(content.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // Replaces the whole file without taking the log's lock, so it may only be called while no tick
  // is running.
  void writeQueue(const std::string& content) const {
    std::ofstream(queuePath(), std::ios::binary | std::ios::trunc) << content;
  }
  std::string typeId(std::string_view name) const {
    for (const Json& t : standin->auditTypes()) {
      if (t["Name"] == name) return t["AuditTypeId"].get<std::string>();
    }
    return {};
  }
  size_t count(Endpoint endpoint) const { return standin->requests(endpoint).size(); }
  std::vector<Json> bulkBodies() const {
    std::vector<Json> out;
    for (const auto& r : standin->requests(Endpoint::AuditBulk)) {
      // A body that is not JSON becomes a null value rather than being left out, so positions
      // still match the order of requests.
      out.push_back(platform::json::parse(r.body).value_or(Json()));
    }
    return out;
  }

  bool configured = true;
  // Keeps tick() from calling start() again, which would replace the timer and begin a new
  // 20-second wait. A test that starts the timer itself must set it.
  bool started = false;
  int recorded = 0;
  std::unique_ptr<AuditLog> audit;
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by `mutex`, since the audit queue raises it while the test thread reads it.
  size_t ticks = 0;
};

// --- recording --------------------------------------------------------------------------------

TEST_F(AuditLogTest, RecordedLines) {
  struct Case {
    EventType type;
    std::string context, provider, reason;
    std::optional<std::string> description;
    AuditLog::Extra extra;
    std::string computerName;
    std::string expectedType, expectedDescription;
    std::map<std::string, std::string> expectedData;  // beyond platform and time
  } cases[] = {
      {EventType::UserLoginErrorWithMFA,
       "privilege",
       "Push",
       "push_not_configured",
       std::nullopt,
       {},
       "Test Mac",
       "USER_LOGIN_ERROR_WITH_MFA",
       "macOS administrator approval: Push, push_not_configured",
       {{"provider", "Push"},
        {"mode", "online"},
        {"context", "privilege"},
        {"reason", "push_not_configured"},
        {"machine", "Test Mac"}}},
      {EventType::UserLoginSuccess,
       "login",
       "QR",
       "macos_approval_released",
       std::nullopt,
       {},
       "Test Mac",
       "USER_LOGIN_SUCCESS",
       "macOS sign-in: QR, macos_approval_released",
       {{"provider", "QR"},
        {"mode", "online"},
        {"context", "login"},
        {"reason", "macos_approval_released"},
        {"machine", "Test Mac"}}},
      {EventType::UserDeviceRemoved,
       "configurator",
       "Configurator",
       "unlinked",
       "unlinked on this Mac only",
       {{"localUser", "bob"}, {"machine", "Bob's Mac"}, {"reason", "x"}},
       "Test Mac",
       "USER_DEVICE_REMOVED",
       "unlinked on this Mac only",
       {{"provider", "Configurator"},
        {"mode", "online"},
        {"context", "configurator"},
        {"reason", "x"},
        {"machine", "Bob's Mac"},
        {"localUser", "bob"}}},
      {EventType::LocalAdminChanged,
       "Privilege",
       "DevicePolicy",
       "granted",
       std::nullopt,
       {},
       "",
       "CP_LOCAL_ADMIN_CHANGED",
       "macOS sign-in: DevicePolicy, granted",
       {{"provider", "DevicePolicy"},
        {"mode", "online"},
        {"context", "Privilege"},
        {"reason", "granted"},
        {"machine", "Mac"}}},
  };
  // The cases cover both default descriptions, a given description, and extra members that replace
  // "reason" and "machine". "Privilege" with a capital gets the sign-in text because the context
  // is compared exactly, and an empty computer name is recorded as "Mac".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expectedType);
    // Makes each case create the file anew: the mode passed to open() counts only on creation, and
    // the content is then exactly one line.
    fs::remove(queuePath());
    // The log holds a reference to `system` and asks for the name at each record() call, so the
    // change takes effect without a new log.
    system.name = c.computerName;
    audit->record(c.type, "alice@example.com", "U-ALICE", c.provider, "online", c.context, c.reason,
                  c.description, c.extra);
    std::string content = queueContent();
    ASSERT_TRUE(content.ends_with("\n"));
    std::string line = content.substr(0, content.size() - 1);
    ASSERT_EQ(line.find('\n'), std::string::npos);
    auto event = platform::json::parseObject(line);
    ASSERT_TRUE(event);
    EXPECT_EQ(line, event->dump());  // compact
    ASSERT_EQ(event->size(), 6u);
    EXPECT_TRUE(std::regex_match((*event)["auditId"].get<std::string>(), kLowerUuid));
    EXPECT_EQ((*event)["type"], c.expectedType);
    EXPECT_EQ((*event)["userName"], "alice@example.com");
    EXPECT_EQ((*event)["userId"], "U-ALICE");
    EXPECT_EQ((*event)["description"], c.expectedDescription);
    // "data" is a JSON text inside the event, not a nested object, because every member of a queue
    // line must be a text. It therefore needs a second parse.
    auto data = platform::json::parseObject((*event)["data"].get<std::string>());
    ASSERT_TRUE(data);
    std::map<std::string, std::string> expected = c.expectedData;
    expected["platform"] = "macos";
    // This test never moves the clock, so every event carries its starting time.
    expected["occurredAt"] = "2027-01-15T08:00:00Z";
    EXPECT_EQ((data->get<std::map<std::string, std::string>>()), expected);
    struct stat st {};
    ASSERT_EQ(::stat(queuePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(AuditLogTest, QueueFileLimit) {
  struct Case {
    off_t size;
    // The limit is tested with "greater than" before the append: a file of exactly 20'971'520
    // bytes still takes a line and ends up above the limit, while one byte more refuses it.
    bool taken;
  } cases[] = {{20'971'520, true}, {20'971'521, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    writeQueue("");
    ASSERT_EQ(::truncate(queuePath().c_str(), c.size), 0);  // sparse: nothing is written
    logs.clear();
    record(1);
    struct stat st {};
    ASSERT_EQ(::stat(queuePath().c_str(), &st), 0);
    // The file grows only if the line was appended; a dropped event leaves the size as it was.
    EXPECT_EQ(st.st_size > c.size, c.taken);
    EXPECT_EQ(logs.has(platform::log::Level::Error, "audit queue full; event dropped"), !c.taken);
  }
  // Once above the limit, the next event is dropped too.
  logs.clear();
  record(1);
  EXPECT_TRUE(logs.has(platform::log::Level::Error, "audit queue full; event dropped"));
}

// An earlier append that was cut short leaves no half line for the next one to glue onto.
TEST_F(AuditLogTest, AppendAfterACutLineStartsAFreshLine) {
  // The content ends in "G" rather than a newline. record() reads that last byte and puts a
  // newline before its own line.
  writeQueue("{\"auditId\":\"1\",\"type\":\"USER_LOG");
  record(1);
  auto lines = queueLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"auditId\":\"1\",\"type\":\"USER_LOG");
  EXPECT_TRUE(platform::json::parseObject(lines[1]));
  tick();
  // Both lines are in the batch, but the cut one does not parse, so one entry is sent and both
  // lines are removed.
  EXPECT_EQ(standin->auditEntries().size(), 1u);
  EXPECT_EQ(queueContent(), "");
}

// An append that cannot be finished is taken back whole.
TEST_F(AuditLogTest, ShortAppendIsTakenBack) {
  record(1);
  std::string before = queueContent();
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write beyond the limit fail with an
  // error that writeAt() can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  // The first pwrite() can store ten bytes of the new line and the next one fails. record() then
  // truncates the file to its former length, which is what the comparison with `before` shows.
  tight.rlim_cur = before.size() + 10;  // room for ten more bytes only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  record(1);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(queueContent(), before);
  // With the old limit back, the append must work again and start right after the first line, with
  // no remnant between them.
  record(1);
  auto lines = queueLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(platform::json::parseObject(line)) << line;
}

// --- draining ---------------------------------------------------------------------------------

TEST_F(AuditLogTest, BatchesOfAHundred) {
  record(250);
  // A stale temporary file from an earlier rewrite is not reused.
  std::string tmp = queuePath() + ".tmp";
  std::ofstream(tmp) << "stale";
  ::chmod(tmp.c_str(), 0644);
  // Taken before the first tick, since the uploads remove these lines and the entries are compared
  // with them later.
  auto all = queueLines();
  ASSERT_EQ(all.size(), 250u);
  std::vector<size_t> remaining;
  for (int i = 0; i < 3; ++i) {
    tick();
    remaining.push_back(queueLines().size());
  }
  // Each tick sends one batch at most, so 250 lines shrink by 100, 100 and 50.
  EXPECT_EQ(remaining, (std::vector<size_t>{150, 50, 0}));
  // The type ids learned in the first tick are kept for the later batches.
  EXPECT_EQ(count(Endpoint::AuditTypes), 1u);
  auto bodies = bulkBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0].size(), 100u);
  EXPECT_EQ(bodies[1].size(), 100u);
  EXPECT_EQ(bodies[2].size(), 50u);
  EXPECT_TRUE(logs.has(platform::log::Level::Info, "audit: sent 100 event(s)"));
  EXPECT_TRUE(logs.has(platform::log::Level::Info, "audit: sent 50 event(s)"));

  // In file order, each line mapped to its entry.
  auto entries = standin->auditEntries();
  ASSERT_EQ(entries.size(), 250u);
  for (size_t i = 0; i < entries.size(); ++i) {
    auto line = platform::json::parseObject(all[i]);
    ASSERT_TRUE(line);
    EXPECT_EQ(entries[i], (Json{{"AuditId", (*line)["auditId"]},
                                {"AuditTypeId", typeId("USER_LOGIN_SUCCESS")},
                                {"UserId", alice.userId},
                                {"ActorUserId", alice.userId},
                                {"Description", (*line)["description"]},
                                {"Data", (*line)["data"]}}));
  }
  struct stat st {};
  ASSERT_EQ(::stat(queuePath().c_str(), &st), 0);
  // The stale temporary file had mode 0644, so 0600 here shows that its mode did not pass to the
  // rewritten queue.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(AuditLogTest, UploadEntriesFillInMissingMembers) {
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  // Three events and a blank line. The first has an empty userId, the second nothing but a type,
  // and the third an auditId that is present but empty.
  writeQueue(
      R"({"auditId":"a1","type":"CP_ENROLLMENT_COMPLETED","userId":"","description":"d","data":"{\"platform\":\"macos\",\"occurredAt\":\"2027-01-15T08:00:00Z\"}"})"
      "\n"
      R"({"type":"USER_LOGIN_ERROR"})"
      "\n\n"
      R"({"auditId":"","type":"CP_LOCAL_ADMIN_CHANGED","userId":"U-1"})"
      "\n");
  tick();
  auto entries = standin->auditEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0],
            (Json{{"AuditId", "a1"},
                  {"AuditTypeId", typeId("CP_ENROLLMENT_COMPLETED")},
                  {"UserId", zero},
                  {"ActorUserId", zero},
                  {"Description", "d"},
                  {"Data", R"({"platform":"macos","occurredAt":"2027-01-15T08:00:00Z"})"}}));
  EXPECT_TRUE(std::regex_match(entries[1]["AuditId"].get<std::string>(), kUpperUuid));
  EXPECT_EQ(entries[1]["UserId"], zero);
  EXPECT_EQ(entries[1]["ActorUserId"], zero);
  EXPECT_EQ(entries[1]["Description"], "");
  EXPECT_EQ(entries[1]["Data"], "{}");
  // Only a missing auditId is replaced. An empty one is sent as it stands, unlike an empty userId,
  // which becomes the zero id.
  EXPECT_EQ(entries[2]["AuditId"], "");
  EXPECT_EQ(entries[2]["UserId"], "U-1");
  EXPECT_EQ(queueContent(), "");
}

// A line that is not UTF-8 or not a record of texts goes with its batch, unsent; the lines around
// it are sent.
TEST_F(AuditLogTest, BadLinesDoNotBlockTheQueue) {
  record(1);
  std::string first = queueContent();
  // Four bad lines follow the good one: bytes that are not UTF-8, text that is not JSON, a member
  // that is a number, and an array in place of an object.
  writeQueue(first + "{\"type\":\"USER_LOGIN_SUCCESS\",\"userName\":\"\xff\xfe\"}\n" +
             "not json\n" + "{\"type\":5}\n" + "[\"USER_LOGIN_SUCCESS\"]\n");
  record(1);
  tick();
  EXPECT_EQ(standin->auditEntries().size(), 2u);
  EXPECT_EQ(queueContent(), "");
  // Lines that do not parse are skipped before their type is looked up, so they do not enter the
  // count of unknown types.
  EXPECT_FALSE(logs.contains("unknown type"));
}

TEST_F(AuditLogTest, UnknownTypes) {
  // The line without a type is reported as "?". The count covers all three lines, while the names
  // are gathered in a set, so NOT_A_TYPE appears once.
  writeQueue(R"({"type":"NOT_A_TYPE"})"
             "\n"
             R"({"userId":"U-2"})"
             "\n"
             R"({"type":"NOT_A_TYPE"})"
             "\n");
  tick();
  // No line can be sent: no upload, and the batch is gone.
  EXPECT_EQ(count(Endpoint::AuditBulk), 0u);
  EXPECT_EQ(queueContent(), "");
  std::string line;
  for (const auto& l : logs.lines()) {
    if (l.level == platform::log::Level::Error && l.message.starts_with("audit: dropped")) {
      line = l.message;
    }
  }
  EXPECT_TRUE(line == "audit: dropped 3 event(s) of unknown type NOT_A_TYPE,? (9 types known)" ||
              line == "audit: dropped 3 event(s) of unknown type ?,NOT_A_TYPE (9 types known)")
      << line;

  // Known and unknown in one batch: the known one is sent, all are removed.
  logs.clear();
  writeQueue(R"({"type":"X"})"
             "\n");
  record(1);
  tick();
  EXPECT_EQ(standin->auditEntries().size(), 1u);
  EXPECT_EQ(queueContent(), "");
  EXPECT_TRUE(logs.has(platform::log::Level::Error,
                       "audit: dropped 1 event(s) of unknown type X (9 types known)"));
}

TEST_F(AuditLogTest, EmptyTypeListDropsEveryBatch) {
  // An empty list is still a successful lookup, so there is no back-off. Every event then has an
  // unknown type and goes with its batch.
  standin->setAuditTypes(Json::array());
  record(3);
  tick();
  EXPECT_EQ(count(Endpoint::AuditBulk), 0u);
  EXPECT_EQ(queueContent(), "");
  EXPECT_TRUE(
      logs.has(platform::log::Level::Error,
               "audit: dropped 3 event(s) of unknown type USER_LOGIN_SUCCESS (0 types known)"));
  // Still no types known: the next tick with events asks again.
  record(1);
  tick();
  // An empty type map is the sign that a lookup is needed, so a list without types is asked for
  // again.
  EXPECT_EQ(count(Endpoint::AuditTypes), 2u);
}

TEST_F(AuditLogTest, RejectedBatchIsGivenUpAtTheFifthRejection) {
  record(2);
  const std::string batch = queueContent();
  auto reject = [this](int times) {
    for (int i = 0; i < times; ++i) {
      standin->script(Endpoint::AuditBulk,
                      Answer::json(400, {{"Success", false}, {"Message", "Bad batch"}}));
      tick();
    }
  };
  reject(4);
  EXPECT_EQ(queueContent(), batch);
  EXPECT_TRUE(logs.has(platform::log::Level::Error, "audit batch rejected (Bad batch)"));
  // A success in between starts the count again.
  record(1);
  tick();
  EXPECT_EQ(queueContent(), "");
  record(1);
  std::string next = queueContent();
  reject(4);
  EXPECT_EQ(queueContent(), next);
  // Without a body there is no message to report, so the log line falls back to the status. This
  // is the fifth rejection since the last success, and the batch goes.
  standin->script(Endpoint::AuditBulk, Answer::empty(400));
  logs.clear();
  tick();
  EXPECT_TRUE(logs.has(platform::log::Level::Error, "audit batch rejected (HTTP 400)"));
  EXPECT_EQ(queueContent(), "");
  // The two events of the first batch and the one added before the success. The batch given up
  // never became entries.
  EXPECT_EQ(standin->auditEntries().size(), 3u);  // only the accepted upload
  // The count starts again after a batch is given up.
  record(1);
  reject(4);
  // Had the count stayed at five, the first of these four rejections would already have removed
  // the line.
  EXPECT_EQ(queueLines().size(), 1u);
}

// An outage, a rate limit or a proxy error is no refusal of the batch: it is logged, and the batch
// waits for the service however long that takes.
TEST_F(AuditLogTest, OutageAnswersKeepTheBatch) {
  record(2);
  const std::string batch = queueContent();
  // Eight answers, more than the five rejections that give a batch up, so the batch would be lost
  // if these statuses counted.
  for (int status : {500, 502, 503, 504, 408, 429, 503, 503}) {
    SCOPED_TRACE(status);
    standin->script(Endpoint::AuditBulk, Answer::empty(status));
    logs.clear();
    tick();
    EXPECT_TRUE(logs.has(platform::log::Level::Error,
                         "audit batch rejected (HTTP " + std::to_string(status) + ")"));
    EXPECT_EQ(queueContent(), batch);
  }
  // Four refusals after the outage still leave the batch; the fifth gives it up.
  for (int i = 0; i < 4; ++i) {
    standin->script(Endpoint::AuditBulk,
                    Answer::json(422, {{"Success", false}, {"Message", "no"}}));
    tick();
  }
  EXPECT_EQ(queueContent(), batch);
  // Comes after four counted refusals. The batch would go if this answer counted as the fifth, but
  // drain() returns before it touches the count.
  standin->script(Endpoint::AuditBulk,
                  Answer::json(503, {{"Success", false}, {"Message", "busy"}}));
  tick();
  EXPECT_TRUE(logs.has(platform::log::Level::Error, "audit batch rejected (busy)"));
  EXPECT_EQ(queueContent(), batch);
  tick();  // the service is back
  EXPECT_EQ(queueContent(), "");
  EXPECT_EQ(standin->auditEntries().size(), 2u);
}

TEST_F(AuditLogTest, NoAnswerChangesNothing) {
  record(3);
  const std::string batch = queueContent();
  // The connection ends without an answer, so the call gives no result and drain() returns before
  // it logs or counts anything.
  standin->script(Endpoint::AuditBulk, Answer::drop());
  logs.clear();
  tick();
  EXPECT_EQ(queueContent(), batch);
  EXPECT_FALSE(logs.contains("audit batch rejected"));
  tick();
  auto requests = standin->requests(Endpoint::AuditBulk);
  ASSERT_EQ(requests.size(), 2u);
  // The ids come from the queue lines and are not made anew for a retry, so the repeated upload is
  // the same byte for byte.
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(queueContent(), "");
}

TEST_F(AuditLogTest, CredentialRefusalRefetchesTheTypes) {
  record(1);
  tick();  // learns the types
  ASSERT_EQ(count(Endpoint::AuditTypes), 1u);
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    record(1);
    size_t lookups = count(Endpoint::AuditTypes);
    standin->script(Endpoint::AuditBulk, Answer::json(status, {{"Success", false}}));
    tick();
    // The refusal clears the known types but does not look them up in the same tick; the batch
    // stays queued.
    EXPECT_EQ(count(Endpoint::AuditTypes), lookups);
    EXPECT_EQ(queueLines().size(), 1u);
    tick();
    // The next tick fetches the types at once, as a refused upload sets no back-off, and then
    // sends the waiting line.
    EXPECT_EQ(count(Endpoint::AuditTypes), lookups + 1);
    EXPECT_EQ(queueContent(), "");
  }
  // Other refusals keep the types.
  record(1);
  standin->script(Endpoint::AuditBulk, Answer::json(400, {{"Success", false}}));
  tick();
  tick();
  // One lookup at the start and one after each of 401 and 403; the 400 added none.
  EXPECT_EQ(count(Endpoint::AuditTypes), 3u);
  EXPECT_EQ(queueContent(), "");
}

TEST_F(AuditLogTest, TypeLookupBackoff) {
  record(1);
  for (int i = 0; i < 8; ++i) {
    standin->script(Endpoint::AuditTypes, Answer::json(500, {{"Success", false}}));
  }
  // The number of ticks skipped after each failed lookup.
  std::vector<int> skipped;
  // Stays at -1 until the first lookup, so that ticks before it are not taken for a pause.
  int quiet = -1;
  while (skipped.size() < 8) {
    size_t before = count(Endpoint::AuditTypes);
    tick();
    if (count(Endpoint::AuditTypes) > before) {
      // A pause is known only when the next lookup ends it. The eighth value is therefore stored
      // at the ninth lookup, the first one without a scripted failure.
      if (quiet >= 0) skipped.push_back(quiet);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  // The pause starts at one tick and doubles with each failure, up to the cap of 64, where it
  // stays.
  EXPECT_EQ(skipped, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 64}));
  // The lookup after the eighth failure succeeded and the event went out.
  EXPECT_EQ(queueContent(), "");
  // A later failure pauses for one tick again.
  record(1);
  // The 401 makes the log forget its types, which is the way to force another lookup here.
  standin->script(Endpoint::AuditBulk, Answer::json(401, {{"Success", false}}));
  tick();
  standin->script(Endpoint::AuditTypes, Answer::json(500, {{"Success", false}}));
  size_t lookups = count(Endpoint::AuditTypes);
  tick();
  tick();
  // The first of the two ticks made the failing lookup and the second was skipped. Had the
  // successful lookup not reset the back-off, the pause would be 64 ticks and the next tick would
  // be silent too.
  EXPECT_EQ(count(Endpoint::AuditTypes), lookups + 1);
  tick();
  EXPECT_EQ(count(Endpoint::AuditTypes), lookups + 2);
  EXPECT_EQ(queueContent(), "");
}

// Events recorded while an upload is under way are still queued after its batch is removed.
TEST_F(AuditLogTest, EventsRecordedDuringAnUploadSurvive) {
  record(3);
  // The answer is held back until releaseStalls(), which keeps the upload open while more events
  // are recorded.
  standin->script(Endpoint::AuditBulk, Answer::json(200, {{"Success", true}}).held());
  // tick() cannot be used here: it waits for the tick to end, and this one ends only after the
  // answer is released.
  audit->start();
  started = true;
  clock.advance(std::chrono::seconds(20));
  ASSERT_TRUE(standin->awaitRequests(Endpoint::AuditBulk, 1));
  // These calls return while the upload is open because drain() holds the file lock only while
  // reading and rewriting the queue, not during the request.
  record(2);
  auto appended = queueLines();
  ASSERT_EQ(appended.size(), 5u);
  standin->releaseStalls();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return ticks == 1; }));
  }
  // The three sent lines are still the beginning of the file, so removeBatch() cuts exactly those
  // and writes back the two that came later.
  EXPECT_EQ(queueLines(), (std::vector<std::string>{appended[3], appended[4]}));
}

TEST_F(AuditLogTest, NothingIsSentWithoutConfiguration) {
  configured = false;
  record(2);
  // Without a client each tick returns before it reads the queue or asks for types, and no
  // back-off builds up.
  tick(3);
  record(1);
  EXPECT_THAT(standin->requests(), ::testing::IsEmpty());
  EXPECT_EQ(queueLines().size(), 3u);
}

}  // namespace
}  // namespace service_test
