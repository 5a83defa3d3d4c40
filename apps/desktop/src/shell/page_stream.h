// A response body handed to the engine before all of it is known: the
// scheme handler answers the index page at once with the part that does not
// wait for the server (the head, with its style sheet and font preloads),
// and adds the rest when the list it is drawn with has come. The engine
// reads what has been added; a read past it waits until more is added or
// the body is finished. Main thread only.
#pragma once

#include <gio/gio.h>

#include <string>

namespace morvalix::desktop::shell {

// A new stream, empty and unfinished; the caller holds its reference.
GInputStream* page_stream_new();
// Appends to what the stream's reader will get.
void page_stream_add(GInputStream* stream, std::string text);
// Nothing more comes: a read past what was added ends the body.
void page_stream_finish(GInputStream* stream);

}  // namespace morvalix::desktop::shell
