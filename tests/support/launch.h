// Starting one of this project's programs as a child process of a test.
#ifndef TESTS_SUPPORT_LAUNCH_H_
#define TESTS_SUPPORT_LAUNCH_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace tests::support {

// Options that give the program `args` and none of the COAP_ variables of the test's own
// environment, so that only its command line configures it.
inline ChildOptions ProgramOptions(std::vector<std::string> args) {
  ChildOptions options;
  options.args = std::move(args);
  options.unsetPrefixes = {"COAP_"};
  return options;
}

// Starts `program`; one that cannot be started is a failed expectation with the reason, and
// nullptr.
inline std::unique_ptr<ChildProcess> Launch(const std::string& program, const ChildOptions& options) {
  std::string error;
  auto child = ChildProcess::Start(program, options, &error);
  EXPECT_NE(child, nullptr) << "cannot start " << program << ": " << error;
  return child;
}

inline std::unique_ptr<ChildProcess> Launch(const std::string& program, std::vector<std::string> args) {
  return Launch(program, ProgramOptions(std::move(args)));
}

}  // namespace tests::support

#endif  // TESTS_SUPPORT_LAUNCH_H_
