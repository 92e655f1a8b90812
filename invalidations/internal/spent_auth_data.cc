/*
 * Records spent devices and tokens as lists of strings: AddRegistration and AddRefusedRegistration
 * add a device and its token, AddToken adds a token alone. Contains matches either device or
 * token, while DeviceRefused consults only refused devices.
 */
#include "invalidations/internal/spent_auth_data.h"

#include <algorithm>

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

// An empty value is never found, so empty data is never spent.
bool Has(const std::vector<std::string>& values, const std::string& value) {
  return !value.empty() &&
         std::find(values.begin(), values.end(), value) != values.end();
}

// Empty and duplicate values are skipped, so each list holds distinct non-empty strings.
void Add(std::vector<std::string>& values, const std::string& value) {
  if (!value.empty() && !Has(values, value)) values.push_back(value);
}

}  // namespace

void SpentAuthData::AddRegistration(const QmxAuthData& auth_data) {
  Add(devices_, auth_data.credentials.client_id());
  AddToken(auth_data.token.value());
}

void SpentAuthData::AddRefusedRegistration(const QmxAuthData& auth_data) {
  // The refused device also lands in `devices_` through AddRegistration, so Contains matches it
  // too.
  Add(refused_devices_, auth_data.credentials.client_id());
  AddRegistration(auth_data);
}

void SpentAuthData::AddToken(const std::string& token) {
  Add(tokens_, token);
}

bool SpentAuthData::Contains(const QmxAuthData& auth_data) const {
  // Asked before every request; nearly always nothing is spent.
  if (devices_.empty() && tokens_.empty()) return false;
  return Has(devices_, auth_data.credentials.client_id()) ||
         Has(tokens_, auth_data.token.value());
}

// Purged devices are not in `refused_devices_`, so they answer false here.
bool SpentAuthData::DeviceRefused(const QmxAuthData& auth_data) const {
  return Has(refused_devices_, auth_data.credentials.client_id());
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
