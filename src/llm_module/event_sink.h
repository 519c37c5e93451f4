#pragma once
// Where the language-model commands send their events; the application connects it to the
// desktop framework's emit to every window.
#include <string>
#include <string_view>

namespace harkwell::llm {

struct EventSink {
    virtual ~EventSink() = default;
    // `json_payload` is the event's payload as JSON text. A failure to deliver is the sink's own
    // business: callers ignore it (an exception thrown here is dropped).
    virtual void emit(std::string_view event, std::string json_payload) = 0;
};

}  // namespace harkwell::llm
