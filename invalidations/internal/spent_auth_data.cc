#include "invalidations/internal/spent_auth_data.h"

#include <algorithm>

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

bool Has(const std::vector<std::string>& values, const std::string& value) {
  return !value.empty() &&
         std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

void SpentAuthData::AddRegistration(const QmxAuthData& auth_data) {
  const std::string& device = auth_data.credentials.client_id();
  if (!device.empty() && !Has(devices_, device)) devices_.push_back(device);
  AddToken(auth_data);
}

void SpentAuthData::AddToken(const QmxAuthData& auth_data) {
  const std::string& token = auth_data.token.value();
  if (!token.empty() && !Has(tokens_, token)) tokens_.push_back(token);
}

bool SpentAuthData::Contains(const QmxAuthData& auth_data) const {
  return Has(devices_, auth_data.credentials.client_id()) ||
         Has(tokens_, auth_data.token.value());
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
