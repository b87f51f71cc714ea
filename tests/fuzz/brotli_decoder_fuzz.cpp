// The br decoder (brotli_decoder.cpp) under the size and ratio limits. Any bytes decode or fail
// cleanly; decoder_harness.h says what is checked. Without the coding built in, every input is
// refused at set-up, which is checked too.
//
// Input: the harness's parameter bytes (bits 0-1 of its flags byte unused), then the body.
#include "decoder_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  mv::fuzz::DecoderParams params = mv::fuzz::decoder_params(&in);
  mv::fuzz::fuzz_decoder(mv::ContentEncoding::brotli, params, in.rest(), in.rest_size());
  return 0;
}
