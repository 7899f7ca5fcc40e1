// The smallest libFuzzer target: links only with the fuzzer runtime.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *, std::size_t)
{
   return 0;
}
