#include "http/body_source.h"

namespace mv {

bool body_source_streamed(const BodySource* source) {
  return source != nullptr && source->body_read != nullptr;
}

bool body_source_rewindable(const BodySource* source) {
  return body_source_streamed(source) && source->body_rewind != nullptr;
}

bool body_source_sized(const BodySource* source) {
  return body_source_streamed(source) && source->body_sized != 0;
}

}  // namespace mv
