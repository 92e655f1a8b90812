// Feeds arbitrary bytes, cut into arbitrary chunks, to the connection
// transport's downstream reader, through the delegate of a real `Connect`.
//
// Checks, beyond the sanitizers:
//   * the reader hands over exactly the fields that parsing everything
//     received after every byte would give (for inputs small enough to check
//     that way), until it ends the reading; from then on that parsing gives
//     nothing more either;
//   * the delegate asks to cancel exactly at the chunk where the reader ends
//     the reading;
//   * every log line is valid UTF-8, whatever the bytes;
//   * exactly one of the end callbacks runs.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/base/clock.h"
#include "client/base/instrumentation.h"
#include "client/common/metrics_delegate.h"
#include "fuzz/quiet_log.h"
#include "invalidations/http/zvt_connection_stream_reader.h"
#include "invalidations/testing/fake_http_client.h"
#include "invalidations/testing/fake_network_delegate.h"
#include "invalidations/testing/reparsing_stream_body_reader.h"
#include "invalidations/transports/zvt_connection.h"
#include "json/value.h"
#include "zerin/rpc/stream_body.pb.h"

namespace {

using zerin::invalidations::internal::StreamBodyReader;

bool IsValidUtf8(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    int extra = 0;
    unsigned min = 0;
    if (*p < 0x80) {
      ++p;
      continue;
    } else if ((*p & 0xE0) == 0xC0) {
      extra = 1, min = 0x80;
    } else if ((*p & 0xF0) == 0xE0) {
      extra = 2, min = 0x800;
    } else if ((*p & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000;
    } else {
      return false;
    }
    unsigned code = *p & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

class CheckingProvider : public zerin::InstrumentationProvider {
 public:
  void Log(zerin::LogLevel, std::unique_ptr<char[]> line) override {
    if (!IsValidUtf8(line.get())) {
      fprintf(stderr, "log line is not UTF-8: %s\n", line.get());
      abort();
    }
  }
  void RecordTraceEvent(const zerin::TraceEvent&) override {}
  void BeginFieldEvent(zerin::FieldEvent, int64_t) override {}
  void EndFieldEvent(zerin::FieldEvent, bool, int64_t) override {}
};

void CheckAgainstReference(const std::vector<std::string>& chunks) {
  StreamBodyReader reader;
  zerin::testing::ReparsingStreamBodyReader reference;
  bool ended = false;
  for (const std::string& chunk : chunks) {
    std::vector<std::string> got, expected;
    const bool expected_ok = reference.Append(chunk, &expected);
    if (ended) {
      // The reader ended at a field that never completes.
      if (!expected.empty()) {
        fprintf(stderr, "reference delivered after the reader ended\n");
        abort();
      }
      if (!expected_ok) return;
      continue;
    }
    const StreamBodyReader::Result result =
        reader.Append(chunk.data(), chunk.size(),
                      [&](const vandor::rpc::StreamBody& body) {
                        got.push_back(body.SerializeAsString());
                      });
    if (got != expected ||
        (!expected_ok && result != StreamBodyReader::Result::kTooBig)) {
      fprintf(stderr, "reader and reference disagree\n");
      abort();
    }
    if (!expected_ok) return;
    ended = result != StreamBodyReader::Result::kOk;
  }
}

// The index of the chunk at which a reader ends the reading; the number of
// chunks when it reads them all.
size_t EndingChunk(const std::vector<std::string>& chunks) {
  StreamBodyReader reader;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (reader.Append(chunks[i].data(), chunks[i].size(),
                      [](const vandor::rpc::StreamBody&) {}) !=
        StreamBodyReader::Result::kOk) {
      return i;
    }
  }
  return chunks.size();
}

}  // namespace

// Every log but the runtime's, whose lines the provider above checks.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zerin::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialized = [] {
    // FINE lines too, so that the debug text of every message is built.
    zerin::SetLogLevel(static_cast<int>(zerin::LogLevel::kFine));
    static auto provider = std::make_shared<CheckingProvider>();
    zerin::Instrumentation::Initialize(provider);
    return true;
  }();
  (void)initialized;

  FuzzedDataProvider input(data, size);
  std::vector<std::string> chunks;
  while (input.remaining_bytes() > 0) {
    const size_t chunk_size = input.ConsumeIntegralInRange<size_t>(0, 64);
    chunks.push_back(input.ConsumeBytesAsString(chunk_size));
  }
  // The reference is quadratic: keep it to small inputs.
  if (size <= 2048) CheckAgainstReference(chunks);

  zerin::testing::FakeNetworkDelegate network;
  zerin::MetricsDelegate metrics;
  zerin::testing::FakeHttpClient http;
  zerin::invalidations::ZvtConnection transport(
      "key", "app", "sender", "https://c.invalid", "https://d.invalid",
      "https://r.invalid", 3600, &network, &metrics, &http);
  zerin::invalidations::QmxAuthData auth_data;
  auth_data.credentials.set_client_id("1");
  auth_data.credentials.set_security_token("s");
  auth_data.credentials.set_version_info("v");
  auth_data.token.set_value("t");
  auth_data.token.set_creation_time_ms(zerin::GetWallTimeMillis());
  int ends = 0;
  transport.Connect(
      auth_data, [](orvel::ds::Status) {}, [] { return false; },
      [](const std::string&, const std::string&, const Json::Value&) {},
      [&] { ++ends; }, [&](orvel::ds::Status) { ++ends; });
  if (http.size() != 1 || http.last().completed()) abort();
  zerin::testing::FakeHttpClient::Request& request = http.last();

  request.SendCode(200);
  const size_t ending_chunk = EndingChunk(chunks);
  for (size_t i = 0; i < chunks.size(); ++i) {
    zerin::ChunkedBuffer buffer(
        zerin::Buffer(chunks[i].data(), chunks[i].size()));
    const bool read =
        request.delegate()->OnResponseDataChunkReceived(std::move(buffer));
    if (read != (i != ending_chunk)) abort();
    if (!read) break;
  }
  request.Complete(orvel::ds::SUCCESS);
  if (ends != 1) abort();
  return 0;
}
