// Valid sequences of the commands that carry the most data, run between the hostile calls so
// that the fuzz's memory and descriptor bounds cover their success paths too: a recording
// appended and finalized, a dual recording started and stopped, a short meeting transcribed,
// the language model loaded, asked and unloaded, an archive unpacked. Every step must succeed.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace harkwell::fuzz {

// One call's answer: its JSON text, or the error text.
struct Answer {
  bool ok = false;
  std::string body;
};
using Caller = std::function<Answer(const std::string& command, const nlohmann::json& args)>;

class SuccessSequences {
 public:
  static constexpr std::size_t kKinds = 5;

  // What the sequences read (models, a meeting, an archive) is kept in `inputs` (a folder the
  // commands may read models from); what they write goes to `outputs`, below the application's
  // local-data folder, remade before each sequence (a hostile call may have removed it).
  SuccessSequences(std::filesystem::path inputs, std::filesystem::path outputs);

  // Copies the fixture models and makes the short meeting and the archive; the error text
  // when something needed is missing.
  std::optional<std::string> set_up();

  // Runs the n-th sequence (the kinds in turn); nullopt when every step succeeded, else the
  // step that did not and its answer.
  std::optional<std::string> run(std::size_t n, const Caller& call);

  // Sequences run to the end, by kind.
  const std::map<std::string, std::size_t>& succeeded() const { return succeeded_; }

 private:
  std::filesystem::path inputs_, root_;
  std::map<std::string, std::size_t> succeeded_;
};

}  // namespace harkwell::fuzz
