#pragma once

// What the window's thread reads of a post to the bridge's handler before it knows the post
// came from the page's own bridge. WebKit has unpacked the posted value before any handler
// runs, whatever its size, and that cost is beyond the handler's reach; converting any part of
// it would add as much again in time and memory on the window's thread, so nothing is converted
// until the frame key has passed.

#include <cstddef>

#include "platform/shell/gobject_ptr.h"

typedef struct _JSCValue JSCValue;

namespace velmo::platform::gtk {

// The post's `frame` property as text when it is a string exactly `key_length` UTF-16 code
// units long (the key is ASCII, one unit a byte); nothing for any other post. The length is
// read from the string itself, so a frame of any other length is refused unconverted.
GCharPtr post_frame_key(JSCValue* post, std::size_t key_length);

}  // namespace velmo::platform::gtk
