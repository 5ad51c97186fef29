// libFuzzer target: arbitrary bytes as a received frame, then every getter
// over whatever parsed. A frame that validates must read to its end tag.
#include <cstdlib>
#include <cstring>

#include "lrpc2/message.h"
#include "testing/lrpc2_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using lrpc2_testing::kTable;
  // Parse the same bytes twice: once copied, once adopted from the heap.
  int code = 0;
  LRPC2MessagePtr copied(LRPC2MsgParse(const_cast<uint8_t*>(data), size, 1, &kTable, 8, &code));
  if (!copied) {
    if (code != kLRPC2MsgInvalid) std::abort();
    return 0;
  }
  void* heap = std::malloc(size);
  if (heap == nullptr) return 0;
  std::memcpy(heap, data, size);
  LRPC2MessagePtr adopted(LRPC2MsgParse(heap, size, 0, &kTable, 8, &code));
  if (!adopted) std::abort();  // same bytes, same verdict

  uint16_t type = 0;
  int oneWay = 0;
  if (LRPC2MsgGetType(copied.get(), &type) != 0 || LRPC2MsgIsOneWay(copied.get(), &oneWay) != 0)
    std::abort();
  if (LRPC2MsgGetFrame(copied.get(), &code).size() != size || code != 0) std::abort();

  if (lrpc2_testing::WalkAllFields(copied.get(), false).code != kLRPC2MsgAtEnd) std::abort();
  if (lrpc2_testing::WalkAllFields(adopted.get(), true).code != kLRPC2MsgAtEnd) std::abort();
  return 0;
}
