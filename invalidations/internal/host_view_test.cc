#include "invalidations/internal/host_view.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/testing/log_capture.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using ::orvel::ds::AUTH_ERROR;
using ::orvel::ds::NETWORK_TRANSPORT_ERROR;
using ::orvel::ds::Status;
using ::orvel::ds::SUCCESS;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using News = HostView::News;

std::string Name(Status status) { return orvel::ds::Status_Name(status); }

// A view whose news the host hears at the end of each telling, as at the end
// of the event that decided it.
class TellingView {
 public:
  explicit TellingView(const HostView::ConnectionCallback* callback)
      : view_(callback, queue_.get()) {}
  void Tell(News news, Status status, const QmxAuthData& data) {
    HostQueue::Run(queue_, [&] { view_.Tell(news, status, data); });
  }
  void Forget() { view_.Forget(); }

 private:
  std::shared_ptr<HostQueue> queue_ = std::make_shared<HostQueue>();
  HostView view_;
};

// Each piece of news, told to a host that believes a stream open and to
// one that believes none: what it hears, and what it believes after.
TEST(HostViewTest, WhatTheHostHearsOfEachNews) {
  struct Row {
    News news;
    const char* heard_while_open;    // "" : nothing heard
    const char* heard_while_closed;  // "" : nothing heard
  };
  const Row rows[] = {
      {News::kOpened, "SUCCESS", "SUCCESS"},
      {News::kReopened, "", "SUCCESS"},
      {News::kFailed, "NETWORK_TRANSPORT_ERROR", "NETWORK_TRANSPORT_ERROR"},
      {News::kReopenWaits, "TEMPORARILY_UNAVAILABLE", ""},
      {News::kClosedToRegister, "AUTH_ERROR", ""},
  };
  for (const Row& row : rows) {
    for (const bool open : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(row.news)) +
                   (open ? " believed open" : " believed closed"));
      std::vector<std::string> heard;
      HostView::ConnectionCallback callback =
          [&heard](Status status, const QmxAuthData& data) {
            heard.push_back(Name(status) + " " + data.token.value());
          };
      TellingView view(&callback);
      if (open) view.Tell(News::kOpened, SUCCESS, QmxAuthData());
      heard.clear();
      QmxAuthData data;
      data.token.set_value("T");
      // kFailed carries its own status; the others say theirs.
      view.Tell(row.news, NETWORK_TRANSPORT_ERROR, data);
      const bool told = !heard.empty();
      const std::string expected =
          open ? row.heard_while_open : row.heard_while_closed;
      EXPECT_EQ(told, !expected.empty());
      if (expected.empty()) {
        EXPECT_THAT(heard, IsEmpty());
      } else {
        EXPECT_THAT(heard, ElementsAre(expected + " T"));
      }
      // Believed open after exactly the news heard as SUCCESS, and as
      // before after news not heard: a reopening is news only to a host
      // that believes none open.
      heard.clear();
      view.Tell(News::kReopened, SUCCESS, data);
      const bool open_after = told ? expected == "SUCCESS" : open;
      EXPECT_EQ(heard.empty(), open_after);
    }
  }
}

// What the host asks for itself it is not told; and the belief follows
// what the module told even when no callback was set to hear it.
TEST(HostViewTest, ForgetAndAnUnsetCallback) {
  std::vector<Status> heard;
  HostView::ConnectionCallback callback =
      [&heard](Status status, const QmxAuthData&) { heard.push_back(status); };
  TellingView view(&callback);
  view.Tell(News::kOpened, SUCCESS, QmxAuthData());
  view.Forget();
  view.Tell(News::kReopenWaits, SUCCESS, QmxAuthData());  // not heard
  view.Tell(News::kReopened, SUCCESS, QmxAuthData());
  EXPECT_THAT(heard, ElementsAre(SUCCESS, SUCCESS));

  zerin::testing::ScopedLogCapture logs;
  HostView::ConnectionCallback unset;
  TellingView silent(&unset);
  silent.Tell(News::kFailed, NETWORK_TRANSPORT_ERROR, QmxAuthData());
  EXPECT_TRUE(logs.Contains(LogLevel::kError,
                            "No connection callback set, dropping connection "
                            "status NETWORK_TRANSPORT_ERROR"));
  // Believed open after a SUCCESS that nothing heard: the closing is news.
  silent.Tell(News::kOpened, SUCCESS, QmxAuthData());
  silent.Tell(News::kClosedToRegister, SUCCESS, QmxAuthData());
  EXPECT_TRUE(logs.Contains(
      LogLevel::kError,
      "No connection callback set, dropping connection status AUTH_ERROR"));
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
