// ScopedLogCapture: collects the process logger's lines while it lives.
//
//   ScopedLogCapture logs;
//   transport->Initialize(...);
//   EXPECT_EQ(logs.Count("Failed to get QMX token"), 1);
//   EXPECT_TRUE(logs.Contains(LogLevel::kError, "Quasel Ack got"));
//
// It installs its own provider as the logger's provider and, on destruction,
// sends lines back to standard error. Lines are kept whole (prefix and masked
// message). Lines below a site's level never arrive: FINE lines need the
// level lowered (`zerin::SetLogLevel`) before their site first runs.
// One capture at a time; for one thread.

#ifndef ZERIN_INVALIDATIONS_TESTING_LOG_CAPTURE_H_
#define ZERIN_INVALIDATIONS_TESTING_LOG_CAPTURE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/location.h"

namespace zerin {
namespace testing {

class ScopedLogCapture {
 public:
  struct Line {
    LogLevel level;
    std::string line;
  };

  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  const std::vector<Line>& lines() const;
  // The number of lines that contain `needle`.
  int Count(std::string_view needle) const;
  // Whether a line of `level` contains `needle`.
  bool Contains(LogLevel level, std::string_view needle) const;
  void Clear();

 private:
  class Provider;
  std::shared_ptr<Provider> provider_;
};

}  // namespace testing
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_TESTING_LOG_CAPTURE_H_
