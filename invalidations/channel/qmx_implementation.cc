/*
 * Defines equality of authentication records field by field, over the credentials' three values
 * and the token's two, so separately built records compare equal when those five match.
 */
#include "invalidations/channel/qmx_implementation.h"

namespace zerin {
namespace invalidations {

bool operator==(const QmxAuthData& a, const QmxAuthData& b) {
  return a.credentials.client_id() == b.credentials.client_id() &&
         a.credentials.security_token() == b.credentials.security_token() &&
         a.credentials.version_info() == b.credentials.version_info() &&
         a.token.value() == b.token.value() &&
         a.token.creation_time_ms() == b.token.creation_time_ms();
}

bool operator!=(const QmxAuthData& a, const QmxAuthData& b) {
  // Defined through operator== so the two operators can never disagree.
  return !(a == b);
}

}  // namespace invalidations
}  // namespace zerin
