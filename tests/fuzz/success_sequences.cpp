/*
 * Plays short, valid command conversations against whatever the supplied caller reaches and
 * reports the first step that goes wrong as text. The set-up makes the inputs once and has to
 * succeed before the first run, because each run copies the meeting and archive from there into
 * the output folder. A run picks its kind from its number, sends its steps in order through the
 * caller and stops at the first failure. Only a run without failure raises that kind's count.
 */
#include "tests/fuzz/success_sequences.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace harkwell::fuzz {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// A tenth of a second of a quiet tone as the page sends it: 32-bit float samples, little-endian.
Json tone_bytes(std::size_t at) {
  // Held as ints so that the JSON becomes an array of numbers from 0 to 255. The phase follows
  // `at`, so a chunk made with 4800 continues the wave of the chunk made with 0.
  std::vector<int> bytes;
  bytes.reserve(4800 * 4);
  for (std::size_t i = 0; i < 4800; ++i) {
    const float v = 0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(at + i)));
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    // Lowest byte first whatever the host's byte order: 0.1f has the bits 0x3dcccccd and gives
    // 205, 204, 204, 61.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<int>((u >> (8 * b)) & 0xff));
  }
  return Json(bytes);
}

int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

SuccessSequences::SuccessSequences(fs::path inputs, fs::path outputs)
    : inputs_(std::move(inputs)), root_(std::move(outputs)) {}

std::optional<std::string> SuccessSequences::set_up() {
  const char* fixtures = std::getenv("HARKWELL_FIXTURES");
  const char* build = std::getenv("HARKWELL_BUILD_DIR");
  if (!fixtures || !build) return "HARKWELL_FIXTURES and HARKWELL_BUILD_DIR are needed";
  const fs::path speech = fs::path(fixtures) / "parakeet_ctc", llm = fs::path(fixtures) / "llm" / "qwen";
  const fs::path denoiser = fs::path(build) / "assets" / "deepfilternet.onnx";
  // All three are checked before anything is copied, so a missing fixture leaves no half-filled
  // inputs folder.
  for (const fs::path& p : {speech, llm, denoiser})
    if (!fs::exists(p)) return "fixture missing: " + p.string();
  fs::create_directories(inputs_ / "models");
  // Needs a fresh inputs folder: without an overwrite option these copies throw when a target file
  // already exists.
  fs::copy(speech, inputs_ / "models" / "parakeet", fs::copy_options::recursive);
  fs::copy(llm, inputs_ / "models" / "qwen", fs::copy_options::recursive);
  fs::copy_file(denoiser, inputs_ / "models" / "deepfilternet.onnx");
  // One spoken phrase from the microphone, silence from the other side; a small archive (the
  // tools by their full names: the fuzz runs with a PATH of stand-ins).
  const std::string r = inputs_.string();
  // The && chain makes a failure of any tool a nonzero result. The phrase gets half a second of
  // silence before it and one second after; the other side is three seconds of silence.
  if (shell("/usr/bin/espeak-ng -w " + r + "/raw.wav 'good morning everyone shall we start' && /usr/bin/sox " + r +
            "/raw.wav -r 48000 -e floating-point -b 32 " + r + "/mic.wav pad 0.5 1 && /usr/bin/sox -n -r 48000 -c 1 "
            "-e floating-point -b 32 " + r + "/sys.wav trim 0 3 2>/dev/null") != 0) {
    return "espeak-ng and sox could not make the meeting";
  }
  // Exactly two entries, one of them in a subfolder; the unzip step checks for that count.
  if (shell("cd " + r + " && /usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile('small.zip', 'w', "
            "zipfile.ZIP_DEFLATED); z.writestr('a.txt', 'a' * 5000); z.writestr('d/b.json', '{}'); z.close()\"") != 0) {
    return "python3 could not make the archive";
  }
  return std::nullopt;
}

std::optional<std::string> SuccessSequences::run(std::size_t n, const Caller& call) {
  const std::string r = root_.string(), in = inputs_.string();
  // Errors of these calls are not reported here; a file that could not be copied shows up as a
  // failed step of the sequence that reads it.
  std::error_code ec;
  fs::create_directories(root_, ec);
  // Commands write beside what they read: the meeting and the archive are copied in.
  for (const char* name : {"mic.wav", "sys.wav", "small.zip"})
    fs::copy_file(inputs_ / name, root_ / name, fs::copy_options::overwrite_existing, ec);
  std::string kind;
  // Reads `kind` by reference, so each case must set it before its steps run. Without `expect`, a
  // successful answer is enough; with it, the body must also contain that text.
  auto step = [&](const std::string& command, const Json& args, const char* expect = nullptr) -> std::optional<std::string> {
    const Answer a = call(command, args);
    if (!a.ok || (expect && a.body.find(expect) == std::string::npos))
      return kind + ": " + command + " answered " + (a.ok ? "" : "the error ") + a.body.substr(0, 300);
    return std::nullopt;
  };
  std::optional<std::string> failed;
  // The steps are passed as functions so that nothing is called before its turn. After a failure
  // the rest are skipped, closing steps such as llm_destroy included.
  auto steps = [&](std::initializer_list<std::function<std::optional<std::string>()>> list) {
    for (const auto& s : list)
      if ((failed = s())) return;
  };
  // For example, n = 7 gives 7 % 5 = 2, the transcription. The default takes the remainder 4, so a
  // new kind needs both its own case and a larger kKinds.
  switch (n % kKinds) {
    case 0: {
      kind = "recording";
      const std::string mic = r + "/rec-mic.wav";
      steps({[&] { return step("initialize_audio_file", {{"filepath", mic}}, "Initialized audio file"); },
             [&] { return step("append_audio_data", {{"filepath", mic}, {"audioData", tone_bytes(0)}}); },
             [&] { return step("append_audio_data", {{"filepath", mic}, {"audioData", tone_bytes(4800)}}); },
             [&] { return step("finalize_audio_file", {{"filepath", mic}}, "Audio saved successfully"); }});
      break;
    }
    case 1: {
      kind = "dual recording";
      const Json files = {{"micFilepath", r + "/dual-mic.wav"}, {"sysFilepath", r + "/dual-sys.wav"}};
      Json append = {{"filepath", r + "/dual-mic.wav"}, {"audioData", tone_bytes(0)}};
      steps({[&] { return step("start_dual_recording", files, "Dual recording started"); },
             [&] { return step("append_audio_data", append); },
             [&] { return step("stop_dual_recording", files, "Dual recording stopped"); }});
      break;
    }
    case 2: {
      kind = "transcription";
      const Json args = {{"modelPath", in + "/models/parakeet"},
                         {"denoiseModelPath", in + "/models/deepfilternet.onnx"},
                         {"micAudioPath", r + "/mic.wav"},
                         {"systemAudioPath", r + "/sys.wav"},
                         {"audioOutputPath", r + "/merged.wav"},
                         {"transcriptionOutputPath", r + "/transcript.json"},
                         {"tmpOutputPath", r + "/work"}};
      steps({[&] { return step("transcribe_meeting", args, "\"turns\""); }});
      break;
    }
    case 3: {
      kind = "language model";
      steps({[&] { return step("llm_initialize", {{"modelDir", in + "/models/qwen"}}, "Model"); },
             [&] { return step("llm_count_tokens", {{"texts", {"Summarize the meeting", std::string(300000, 'x')}}}, "\"tokens\""); },
             [&] { return step("llm_chat", {{"message", "Summarize the meeting"}}, "null"); },
             [&] { return step("llm_destroy", Json::object(), "unloaded"); }});
      break;
    }
    default: {
      kind = "unzip";
      const std::string folder = r + "/unzipped";
      std::error_code ec;
      // Clears what the previous unzip round left, so this one unpacks into an absent folder.
      fs::remove_all(folder, ec);
      steps({[&] { return step("unzip", {{"filename", r + "/small.zip"}, {"folder", folder}}, "\"files_extracted\":2"); }});
      break;
    }
  }
  // The entry appears with a kind's first success, so the map's size tells how many kinds have
  // succeeded at least once.
  if (!failed) ++succeeded_[kind];
  return failed;
}

}  // namespace harkwell::fuzz
