// A temporary directory for a test's files, removed with everything in it on destruction.
#ifndef TESTS_SUPPORT_TEMP_DIR_H_
#define TESTS_SUPPORT_TEMP_DIR_H_

#include <string>

namespace tests::support {

class TempDir {
 public:
  TempDir();  // under $TMPDIR or /tmp; aborts the test binary when it cannot be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Writes `content` to Path()/name (creating directories in name) and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;
  // Removes Path()/name if it exists.
  void Remove(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace tests::support

#endif  // TESTS_SUPPORT_TEMP_DIR_H_
