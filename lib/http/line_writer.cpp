#include "http/line_writer.hpp"

#include <boost/asio/io_context.hpp>

namespace http {

void LineWriter::Write(boost::asio::io_context* loop, std::string_view text) const {
  if (loop != nullptr && loop->get_executor().running_in_this_thread()) {
    lines_.Gather(loop, text);
  } else {
    lines_.WriteNow(text);
  }
}

}  // namespace http
