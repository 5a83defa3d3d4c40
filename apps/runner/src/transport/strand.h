// The strand a task of the runner runs on: one of its own on the runtime, so
// the task's branches never run at once while tasks run side by side.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace morvalix::runner::transport {

// A new strand on ex. On an io_context's own executor (the runtime) it is
// built on that executor, not on the type-erased one: any_io_executor then
// holds it in place, with one type-erased layer less on every dispatch,
// instead of in a separate, reference-counted copy. Asio frees such a copy
// behind a fence that ThreadSanitizer cannot see, so a task that ended on one
// thread while its spawner let go of the executor on another read as a data
// race. Any other ex (a strand already) is wrapped as it is, so work stays
// inside it.
boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& ex);

}  // namespace morvalix::runner::transport
