#include "platform/shell/bridge_post.h"

#include <jsc/jsc.h>

namespace velmo::platform::gtk {

GCharPtr post_frame_key(JSCValue* post, std::size_t key_length) {
  if (post == nullptr || !jsc_value_is_object(post)) return nullptr;
  auto frame = adopt(jsc_value_object_get_property(post, "frame"));
  if (!frame || !jsc_value_is_string(frame.get())) return nullptr;
  // A string's length is its own and cannot be redefined, so the page cannot make it lie.
  auto length = adopt(jsc_value_object_get_property(frame.get(), "length"));
  if (!length || !jsc_value_is_number(length.get()) ||
      jsc_value_to_double(length.get()) != static_cast<double>(key_length)) {
    return nullptr;
  }
  return GCharPtr(jsc_value_to_string(frame.get()));
}

}  // namespace velmo::platform::gtk
