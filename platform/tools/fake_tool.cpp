/*
 * Installs a copy of the recording program at a path the test picks and exchanges data with it
 * through two files beside that path. script writes the `.script` file, which the program reads at
 * each run. calls reads back the `.calls` file, to which the program adds one JSON line per run.
 */
#include "platform/tools/fake_tool.h"

#include <stdexcept>

#include "platform/base/base64.h"
#include "platform/base/files.h"
#include "platform/base/json.h"

#ifndef ZIRUVOD_FAKE_TOOL_PROGRAM
#error "ZIRUVOD_FAKE_TOOL_PROGRAM must name the recording program"
#endif

namespace platform::tools {

FakeTool::FakeTool(std::string path) : path_(std::move(path)) {
  auto program = readFile(ZIRUVOD_FAKE_TOOL_PROGRAM, 1u << 30);
  if (!program) throw std::runtime_error("cannot read " ZIRUVOD_FAKE_TOOL_PROGRAM);
  std::string dir = path_.substr(0, path_.find_last_of('/'));
  std::string error;
  if (!dir.empty() && !ensureDirectory(dir, 0755, std::nullopt, std::nullopt, &error)) {
    throw std::runtime_error(error);
  }
  AtomicWriteOptions options;
  options.mode = 0755;
  if (!writeFileAtomic(path_, *program, options, &error)) throw std::runtime_error(error);
}

void FakeTool::script(std::string_view output, int status) const {
  // Base64 lets the output hold bytes that a JSON string could not carry.
  json::Json script{{"output", base64::encode(output)}, {"status", status}};
  if (!writeFileAtomic(path_ + ".script", json::dump(script))) {
    throw std::runtime_error("cannot write the script of " + path_);
  }
}

std::vector<FakeTool::Call> FakeTool::calls() const {
  std::vector<Call> calls;
  auto log = readFile(path_ + ".calls", 1u << 30);
  // No record file means the tool has not run yet, which is an empty list and not an error.
  if (!log) return calls;
  size_t start = 0;
  while (start < log->size()) {
    size_t end = log->find('\n', start);
    // A last line without a line break is still parsed; `start` then moves past the end and the
    // loop stops.
    if (end == std::string::npos) end = log->size();
    auto record = json::parseObject(std::string_view(*log).substr(start, end - start));
    start = end + 1;
    if (!record) throw std::runtime_error("damaged call record in " + path_ + ".calls");
    Call call;
    call.argv = (*record)["argv"].get<std::vector<std::string>>();
    call.input = base64::decode((*record)["input"].get<std::string>()).value_or("");
    call.env = (*record)["env"].get<std::map<std::string, std::string>>();
    call.fds = (*record)["fds"].get<std::vector<int>>();
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace platform::tools
