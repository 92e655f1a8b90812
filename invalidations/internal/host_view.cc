#include "invalidations/internal/host_view.h"

#include "client/base/logging.h"
#include "invalidations/http/qmx_util.h"

namespace zerin {
namespace invalidations {
namespace internal {

using orvel::ds::AUTH_ERROR;
using orvel::ds::SUCCESS;

namespace {

// When a piece of news reaches the host.
enum class Heard { kAlways, kWhileBelievedOpen, kWhileBelievedClosed };

struct NewsRule {
  Heard heard;
  // Whether the host hears the status the news comes with, or `status`.
  bool as_given;
  orvel::ds::Status status;
};

// clang-format off
constexpr NewsRule kNewsRules[] = {
  //                       heard                        as_given  status
  /* kOpened           */ {Heard::kAlways,              false,    SUCCESS},
  /* kReopened         */ {Heard::kWhileBelievedClosed, false,    SUCCESS},
  /* kFailed           */ {Heard::kAlways,              true,     SUCCESS},
  /* kReopenWaits      */ {Heard::kWhileBelievedOpen,   false,    orvel::ds::TEMPORARILY_UNAVAILABLE},
  /* kClosedToRegister */ {Heard::kWhileBelievedOpen,   false,    AUTH_ERROR},
};
// clang-format on

}  // namespace

bool HostView::Tell(News news, orvel::ds::Status status,
                    const QmxAuthData& auth_data) {
  const NewsRule& rule = kNewsRules[static_cast<int>(news)];
  if ((rule.heard == Heard::kWhileBelievedOpen && !believes_open_) ||
      (rule.heard == Heard::kWhileBelievedClosed && believes_open_)) {
    return false;
  }
  if (!rule.as_given) status = rule.status;
  believes_open_ = status == SUCCESS;
  RunConnectionCallback(status, auth_data);
  return true;
}

void HostView::RunConnectionCallback(orvel::ds::Status status,
                                     const QmxAuthData& auth_data) {
  if (!*callback_) {
    ZERIN_LOG_ERROR("No connection callback set, dropping connection status %s",
                    StatusName(status));
    return;
  }
  // A copy: the host may call Start from inside, which replaces the member
  // that is running.
  ConnectionCallback callback = *callback_;
  callback(status, auth_data);
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
