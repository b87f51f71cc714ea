#include "http/body_source.h"

namespace mv {

bool body_source_streamed(const BodySource* source) {
  return source != nullptr && source->body_read != nullptr;
}

}  // namespace mv
