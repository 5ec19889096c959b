#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct Outcome {
  int exit = -1;  // -1 when the program did not end normally
  std::string out;
};

// Runs a program to its end with `input` on its standard input (standard error discarded), as `uid`
// when given; killed if it has not finished within a minute.
Outcome runProgram(std::vector<std::string> args, const std::string& input = "",
                   std::optional<uid_t> uid = std::nullopt);
// The same with `environment` in place of this process's and with standard error kept in the
// output beside standard output, which tells why a program failed.
Outcome runProgramIn(std::vector<std::string> args, std::vector<std::string> environment,
                     std::optional<uid_t> uid = std::nullopt);

}  // namespace testing_support
