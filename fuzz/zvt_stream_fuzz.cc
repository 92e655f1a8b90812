// Feeds arbitrary bytes, cut into arbitrary chunks, to the stream transport's
// downstream reply: first to the frame reader alone, checking that the
// chunking changes nothing and that it never holds more than one frame, then
// to a whole downstream request, checking that it ends exactly once.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/base/instrumentation.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/network_delegate.h"
#include "invalidations/zvt_stream.h"
#include "invalidations/zvt_stream_frame_reader.h"

namespace {

using ::zerin::invalidations::internal::ZvtStreamFrameReader;

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) __builtin_trap(); \
  } while (false)

class NullNetworkDelegate : public zerin::invalidations::NetworkDelegate {
 public:
  bool IsOnline() override { return true; }
  void RecordQuaselHttpError(zerin::QmxImplementationType, int) override {}
  void ListenForNetworkStatusChange(
      const std::function<void(bool)>&) override {}
};

// Keeps the one delegate the transport hands over.
class CapturingHttpClient : public zerin::HttpClient {
 public:
  void Execute(zerin::RequestContext,
               std::unique_ptr<zerin::HttpDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  std::unique_ptr<zerin::HttpDelegate> delegate_;
};

struct ReadResult {
  std::vector<std::string> frames;
  ZvtStreamFrameReader::Error error = ZvtStreamFrameReader::Error::kNone;
};

ReadResult ReadAll(const std::vector<std::string>& chunks) {
  ReadResult result;
  ZvtStreamFrameReader reader;
  for (const std::string& chunk : chunks) {
    bool read = reader.Read(chunk, [&](std::string_view frame) {
      FUZZ_CHECK(!frame.empty());
      FUZZ_CHECK(static_cast<int64_t>(frame.size()) <=
                 ZvtStreamFrameReader::kMaxFrameSize);
      result.frames.emplace_back(frame);
      return true;
    });
    FUZZ_CHECK(reader.buffered_size() <= ZvtStreamFrameReader::kMaxFrameSize);
    if (!read) {
      FUZZ_CHECK(reader.error() != ZvtStreamFrameReader::Error::kNone);
      break;
    }
  }
  result.error = reader.error();
  return result;
}

void FuzzStream(int http_code, const std::vector<std::string>& chunks,
                const std::vector<bool>& group_with_next) {
  NullNetworkDelegate network;
  zerin::MetricsDelegate metrics;
  CapturingHttpClient http;
  auto transport = zerin::invalidations::ZvtStream::Create(
      "123456789012", "https://stream.push.invalid", 60, &network, &metrics,
      &http);
  zerin::invalidations::QmxAuthData auth_data;
  auth_data.token.set_value("T1");
  int ends = 0;
  transport->Connect(
      auth_data, [](orvel::ds::Status) {}, [] { return false; },
      [&](const std::string&, const std::string&, const Json::Value&) {
        FUZZ_CHECK(ends == 0);
      },
      [&] { ++ends; }, [&](orvel::ds::Status) { ++ends; });
  FUZZ_CHECK(http.delegate_ != nullptr);
  zerin::HttpDelegate* delegate = http.delegate_.get();

  if (http_code > 0) delegate->OnResponseCodeReceived(http_code);
  zerin::ChunkedBuffer pending;
  bool cancelled = false;
  for (size_t i = 0; i < chunks.size() && !cancelled; ++i) {
    pending.Append(zerin::Buffer(chunks[i].data(),
                                 static_cast<int64_t>(chunks[i].size())));
    if (group_with_next[i] && i + 1 < chunks.size()) continue;
    cancelled = !delegate->OnResponseDataChunkReceived(std::move(pending));
    pending = zerin::ChunkedBuffer();
  }
  delegate->OnResponseComplete(cancelled ? orvel::ds::CANCELLED
                                         : orvel::ds::SUCCESS);
  FUZZ_CHECK(ends == 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Log lines cost time and say nothing here.
  zerin::SetLogLevel(static_cast<int>(zerin::LogLevel::kNone));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const int http_code = provider.ConsumeBool()
                            ? 200
                            : provider.ConsumeIntegralInRange<int>(-1, 600);
  std::vector<std::string> chunks;
  std::vector<bool> group_with_next;
  std::string whole;
  while (provider.remaining_bytes() > 0) {
    size_t length = provider.ConsumeIntegralInRange<size_t>(0, 512);
    group_with_next.push_back(provider.ConsumeBool());
    chunks.push_back(provider.ConsumeBytesAsString(length));
    whole += chunks.back();
  }

  // The chunking must not change what the reader sees.
  ReadResult split = ReadAll(chunks);
  ReadResult joined = ReadAll({whole});
  FUZZ_CHECK(split.frames == joined.frames);
  FUZZ_CHECK(split.error == joined.error);

  FuzzStream(http_code, chunks, group_with_next);
  return 0;
}
