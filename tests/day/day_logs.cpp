#include "tests/day/day_logs.h"

#include <deque>
#include <fstream>
#include <istream>

namespace day {
namespace {

std::string lastLines(std::istream& in, size_t lines) {
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (last.size() > lines) last.pop_front();
  }
  std::string text;
  for (const auto& line : last) text += line + "\n";
  return text;
}

}  // namespace

DayLogs::DayLogs(const std::string& root)
    : folder(root + "/var/log/day"), daemon(folder + "/daemon.log"), system(folder + "/system.log") {}

std::string tail(const std::string& file, size_t lines) {
  std::ifstream in(file);
  return lastLines(in, lines);
}

std::string failureLogs(const DayLogs& logs) {
  return "\n--- the daemon's log, last lines ---\n" + tail(logs.daemon, 40) +
         "\n--- authd, agent hosts, login window, last lines ---\n" + tail(logs.system, 60);
}

}  // namespace day
