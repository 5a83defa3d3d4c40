// At most kMax buffers of a buffer sequence, the empty ones left out, as one
// type. The WebSocket layers of the server and the runner hand every write to
// the TCP stream as one of these: Beast's HTTP serializer and frame writer
// hand over a different buffer sequence type at each step, and each type
// instantiated the TCP stream's whole write operation again. A write takes at
// most kMax buffers; the layers above write the rest as after any short write.
#pragma once

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>

namespace morvalix::netio {

class WriteBuffers {
 public:
  static constexpr std::size_t kMax = 16;
  using value_type = boost::asio::const_buffer;
  using const_iterator = const boost::asio::const_buffer*;

  template <class ConstBuffers>
  explicit WriteBuffers(const ConstBuffers& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && n_ < kMax; ++it) {
      const boost::asio::const_buffer b(*it);
      if (b.size() != 0) b_[n_++] = b;
    }
  }
  const_iterator begin() const { return b_.data(); }
  const_iterator end() const { return b_.data() + n_; }

 private:
  std::array<boost::asio::const_buffer, kMax> b_{};
  std::size_t n_ = 0;
};

}  // namespace morvalix::netio
