#include "platform/desktop/file_body.h"

#include <gio/gio.h>

#include <algorithm>

namespace harkwell::desktop {

namespace {

struct PieceRead {
  std::shared_ptr<const io::Fd> file;
  std::uint64_t offset;
  std::size_t size;
};

// On a worker thread: the piece, or null when the file ended before it.
void read_piece(GTask* task, gpointer, gpointer data, GCancellable*) {
  const auto* read = static_cast<const PieceRead*>(data);
  auto* buffer = static_cast<char*>(g_malloc(std::max<std::size_t>(read->size, 1)));
  if (io::read_exactly_at(read->file->fd, buffer, read->size, read->offset) != 0) {
    g_free(buffer);
    g_task_return_pointer(task, nullptr, nullptr);
    return;
  }
  g_task_return_pointer(task, g_bytes_new_take(buffer, read->size), reinterpret_cast<GDestroyNotify>(g_bytes_unref));
}

class FileBody {
 public:
  FileBody(SoupServerMessage* msg, std::shared_ptr<const io::Fd> file, std::uint64_t offset, std::uint64_t length,
           BodyPace pace)
      : msg_(static_cast<SoupServerMessage*>(g_object_ref(msg))),
        file_(std::move(file)),
        read_at_(offset),
        added_to_(offset),
        end_(offset + length),
        pace_(pace) {}

  void start() {
    soup_message_headers_set_content_length(soup_server_message_get_response_headers(msg_),
                                             static_cast<goffset>(end_ - read_at_));
    SoupMessageBody* body = soup_server_message_get_response_body(msg_);
    soup_message_body_set_accumulate(body, FALSE);
    if (read_at_ == end_) {
      soup_message_body_complete(body);
      delete this;
      return;
    }
    g_signal_connect(msg_, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage*, guint, gpointer self) {
                       static_cast<FileBody*>(self)->written();
                     }),
                     this);
    g_signal_connect(msg_, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer self) {
                       static_cast<FileBody*>(self)->finished();
                     }),
                     this);
    // Nothing to write until the first piece is in.
    soup_server_message_pause(msg_);
    read(pace_.first_share);
  }

 private:
  ~FileBody() {
    drop_timer();
    if (ready_) g_bytes_unref(ready_);
    g_object_unref(msg_);
  }

  void read(std::size_t size) {
    reading_ = true;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - read_at_));
    GTask* task = g_task_new(nullptr, nullptr, &FileBody::on_read, this);
    g_task_set_task_data(task, new PieceRead{file_, read_at_, n}, +[](gpointer data) { delete static_cast<PieceRead*>(data); });
    read_at_ += n;
    g_task_run_in_thread(task, &read_piece);
    g_object_unref(task);
  }

  static void on_read(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<FileBody*>(self)->have(static_cast<GBytes*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
  }

  // A piece read (null: the file ended before it).
  void have(GBytes* piece) {
    reading_ = false;
    if (done_) {  // the exchange ended while the piece was read
      if (piece) g_bytes_unref(piece);
      delete this;
      return;
    }
    if (!piece) {
      read_at_ = end_;
      ended_early_ = true;
    }
    if (writing_) {
      ready_ = piece;  // goes out once the piece before it is written
      return;
    }
    add(piece);
  }

  // Adds the piece to the body (null: ends it early) and lets the server write it; an unpaced
  // body reads its next piece meanwhile.
  void add(GBytes* piece) {
    SoupMessageBody* body = soup_server_message_get_response_body(msg_);
    if (piece) {
      added_to_ += g_bytes_get_size(piece);
      soup_message_body_append_bytes(body, piece);
      g_bytes_unref(piece);
      writing_ = true;
    }
    // A file that shrank: the client sees a body shorter than announced.
    if (added_to_ == end_ || ended_early_) soup_message_body_complete(body);
    soup_server_message_unpause(msg_);
    if (pace_.pause_ms == 0 && read_at_ < end_) read(pace_.piece);
  }

  void written() {
    writing_ = false;
    if (ready_ || (ended_early_ && !reading_)) {
      add(std::exchange(ready_, nullptr));
      return;
    }
    if (read_at_ == end_ || reading_ || timer_) return;
    if (pace_.pause_ms == 0) {
      read(pace_.piece);
      return;
    }
    timer_ = g_timeout_source_new(pace_.pause_ms);
    g_source_set_callback(
        timer_,
        +[](gpointer self) -> gboolean {
          auto* body = static_cast<FileBody*>(self);
          body->drop_timer();
          body->read(body->pace_.piece);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer_, g_main_context_get_thread_default());
  }

  void finished() {
    g_signal_handlers_disconnect_by_data(msg_, this);
    drop_timer();
    done_ = true;
    if (!reading_) delete this;
  }

  void drop_timer() {
    if (!timer_) return;
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }

  SoupServerMessage* msg_;  // referenced until the body's state ends
  std::shared_ptr<const io::Fd> file_;
  std::uint64_t read_at_;   // the next piece's offset
  std::uint64_t added_to_;  // the end of what the body holds so far
  std::uint64_t end_;
  BodyPace pace_;
  GBytes* ready_ = nullptr;  // read ahead, waiting for the piece before it to be written
  GSource* timer_ = nullptr;
  bool reading_ = false, writing_ = false, ended_early_ = false, done_ = false;
};

}  // namespace

void send_file_body(SoupServerMessage* msg, std::shared_ptr<const io::Fd> file, std::uint64_t offset,
                    std::uint64_t length, BodyPace pace) {
  (new FileBody(msg, std::move(file), offset, length, pace))->start();
}

}  // namespace harkwell::desktop
