/*
 * Maps the stamp's raw client-state code to the view's number and word; any code other than 1 or 0
 * counts as unknown.
 */
#include "base/build_data.h"

namespace zerin {
namespace base {

int BuildStampView::ClientState() const {
  // The code 1 (no local changes) becomes 0 and the code 0 becomes 1.
  switch (stamp_.client_state) {
    case 1: return 0;
    case 0: return 1;
    default: return 2;
  }
}

const char* BuildStampView::ClientStateName() const {
  switch (stamp_.client_state) {
    case 1: return "mint";
    case 0: return "modified";
    default: return "unknown";
  }
}

}  // namespace base
}  // namespace zerin
