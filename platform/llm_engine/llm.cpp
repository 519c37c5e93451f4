/*
 * Runs a chat model: text goes through the tokenizer into the decoder, the sampler picks a token
 * from the logits, and that token goes back in. createLLM() reads the settings, and load() must
 * follow before response(). response() feeds the prompt in chunks and picks the first token;
 * step() then adds that token to the reply, checks the stop conditions and picks the next. The
 * conversation lives in the decoder's cache, with counters in Impl and LlmContext beside it, so
 * code that clears the cache must bring those in line too.
 */
#include "platform/llm_engine/llm.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/io/fd.h"
#include "platform/io/replacement.h"
#include "platform/llm_engine/llm_config.h"
#include "platform/llm_engine/onnx_decoder.h"
#include "platform/llm_engine/sampler.h"
#include "platform/tokenizer/tokenizer.h"

namespace harkwell::engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Never waiting on a FIFO; `links`: Follow in the model's folder (the user's), Refuse in ours.
nlohmann::json read_json_file(const fs::path& path, io::Links links) {
    std::string text;
    if (io::read_regular_file(path.c_str(), links, text) != 0) throw std::runtime_error("cannot read " + path.string());
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("malformed " + path.string() + ": " + e.what());
    }
}

}  // namespace

// While stopped is false, pending holds a token that step() has yet to add. finish_reply() sets
// stopped and puts pending back to -1 together, so step() must not run once stopped is true.
struct Llm::Impl {
    LlmConfig config;
    std::optional<tok::Tokenizer> tokenizer;
    std::unique_ptr<OnnxDecoder> decoder;
    Sampler sampler;
    std::vector<int32_t> eos_ids;
    std::vector<std::string> stop_texts;
    std::vector<std::string> token_text;  // bytes of each token, filled on first use
    std::vector<bool> token_known;

    bool stopped = true;
    bool reply_open = false;      // a reply was started and has not been counted as a message yet
    int reply_limit = 0;          // most tokens the current reply may have
    int32_t pending = -1;         // chosen but not yet added to the reply
    int32_t unfed = -1;           // added to the last reply but not yet run through the model
    std::size_t messages = 0;

    bool loaded() const { return tokenizer && decoder; }

    bool is_eos(int32_t id) const { return std::find(eos_ids.begin(), eos_ids.end(), id) != eos_ids.end(); }

    const std::string& bytes_of(int32_t id) {
        const auto index = static_cast<std::size_t>(id);
        // An id past the tokenizer's vocabulary size still gets a slot, as the tables grow to fit.
        // Growing can move the strings, so a returned reference must not be kept across calls.
        if (index >= token_known.size()) {
            token_known.resize(index + 1, false);
            token_text.resize(index + 1);
        }
        if (!token_known[index]) {
            const uint32_t one = static_cast<uint32_t>(id);
            token_text[index] = tokenizer->is_special(one) ? std::string() : tokenizer->decode({&one, 1}, true);
            token_known[index] = true;
        }
        return token_text[index];
    }

    std::string format(std::string_view prompt, bool continuing) const {
        return format_prompt(config.chat_template, config.system_prompt, prompt, continuing);
    }

    static std::string format_prompt(ChatTemplate chat_template, const std::string& system_prompt,
                                     std::string_view prompt, bool continuing) {
        if (chat_template == ChatTemplate::None) return std::string(prompt);
        std::string text;
        if (continuing) {
            text = "<|im_end|>\n";  // closes the previous reply, whose end token never entered the cache
        } else if (!system_prompt.empty()) {
            text = "<|im_start|>system\n" + system_prompt + "<|im_end|>\n";
        }
        text += "<|im_start|>user\n";
        text += prompt;
        text += "<|im_end|>\n<|im_start|>assistant\n";
        return text;
    }
};

Llm::Llm() : Llm(std::make_unique<Impl>()) {}

Llm::Llm(std::unique_ptr<Impl> impl) : context_(std::make_unique<LlmContext>()), impl_(std::move(impl)) {}

Llm::~Llm() = default;

// Returns null when the path does not exist and throws when the settings cannot be read or parsed.
// The path may be a folder, whose config.json is optional, or the settings file itself. The model
// is not loaded yet; the caller owns the object and gives it back through destroy().
Llm* Llm::createLLM(const std::string& config_path) {
    const fs::path path(config_path);
    std::error_code ec;
    auto impl = std::make_unique<Impl>();
    fs::path settings_file;
    if (fs::is_directory(path, ec)) {
        impl->config.base_dir = path;
        if (fs::exists(path / "config.json", ec)) settings_file = path / "config.json";
    } else if (fs::exists(path, ec)) {
        impl->config.base_dir = path.parent_path();
        settings_file = path;
    } else {
        return nullptr;
    }
    nlohmann::json settings = nlohmann::json::object();
    if (!settings_file.empty()) settings = read_json_file(settings_file, io::Links::Follow);
    impl->config.apply(settings);
    if (auto limit = model_context_limit(settings, settings_file)) impl->config.max_context = *limit;
    return new Llm(std::move(impl));
}

void Llm::destroy(Llm* llm) noexcept { delete llm; }

bool Llm::set_config(const std::string& content) noexcept {
    try {
        impl_->config.apply(nlohmann::json::parse(content));
        if (impl_->loaded()) impl_->sampler = Sampler(impl_->config.sampling);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool Llm::reuse_kv() const noexcept { return impl_->config.reuse_kv; }

std::size_t Llm::prompt_tokens(const std::string& prompt) const { return prompt_counter()(prompt); }

// The returned function holds its own copies of the tokenizer, template and system prompt, so a
// later set_config() does not change its counts. It measures the prompt as the start of a new
// conversation, system prompt included.
std::function<std::size_t(std::string_view)> Llm::prompt_counter() const {
    const auto& m = *impl_;
    if (!m.loaded()) throw std::logic_error("the model is not loaded");
    return [tokenizer = *m.tokenizer, chat_template = m.config.chat_template,
            system_prompt = m.config.system_prompt](std::string_view prompt) {
        return tokenizer.encode(Impl::format_prompt(chat_template, system_prompt, prompt, false), false).size();
    };
}

int Llm::max_context() const noexcept { return impl_->config.max_context; }

int Llm::max_new_tokens() const noexcept { return impl_->config.max_new_tokens; }

bool Llm::load() {
    auto& m = *impl_;
    const auto start = Clock::now();
    // Dropped first, so that the old and new models are not in memory together; a load that throws
    // before the new decoder exists leaves loaded() false.
    m.decoder.reset();
    m.tokenizer = tok::Tokenizer::from_file(m.config.resolve(m.config.tokenizer));
    m.eos_ids.clear();
    for (const auto& name : m.config.eos_tokens)
        if (auto id = m.tokenizer->token_to_id(name)) m.eos_ids.push_back(static_cast<int32_t>(*id));
    // Names the tokenizer lacks were skipped, but one must remain: otherwise a reply could end
    // only at a stop text or a length limit.
    if (m.eos_ids.empty()) throw std::runtime_error("none of the end tokens is in the tokenizer");
    m.decoder = std::make_unique<OnnxDecoder>(m.config.resolve(m.config.model), m.config.threads);
    m.sampler = Sampler(m.config.sampling);
    m.token_text.assign(m.tokenizer->vocab_size(), {});
    m.token_known.assign(m.tokenizer->vocab_size(), false);
    reset();
    context_->load_us = micros_since(start);
    return true;
}

// Ends the conversation but keeps the model, the settings, the stop texts and the load and tuning
// times.
void Llm::reset() noexcept {
    auto& m = *impl_;
    if (m.decoder) m.decoder->clear();
    m.stopped = true;
    m.reply_open = false;
    m.pending = -1;
    m.unfed = -1;
    m.messages = 0;
    auto& c = *context_;
    c.prompt_len = c.gen_seq_len = c.all_seq_len = 0;
    c.tokenize_us = c.prefill_us = c.decode_us = c.sample_us = 0;
    c.current_token = -1;
    c.generate_str.clear();
}

bool Llm::stoped() const noexcept { return impl_->stopped; }

std::size_t Llm::getCurrentHistory() const noexcept { return impl_->messages; }

void Llm::finish_reply() noexcept {
    auto& m = *impl_;
    m.stopped = true;
    m.pending = -1;
    if (m.reply_open) {
        m.reply_open = false;
        ++m.messages;
    }
}

// Answers one prompt. A positive max_new_tokens limits the reply, a negative one takes the
// configured limit, and 0 returns once the first token is picked, leaving the rest to generate().
// Throws when the model is not loaded or when the prompt does not fit even an empty context.
void Llm::response(const std::string& prompt, std::ostream* os, const char* end_with, int max_new_tokens) {
    auto& m = *impl_;
    if (!m.loaded()) throw std::logic_error("the model is not loaded");
    if (m.reply_open) finish_reply();  // an unfinished reply stays in the conversation as far as it got
    m.stopped = true;

    auto& c = *context_;
    c.prompt_len = c.gen_seq_len = 0;
    c.tokenize_us = c.prefill_us = c.decode_us = c.sample_us = 0;
    c.generate_str.clear();

    const auto max_context = static_cast<std::size_t>(m.config.max_context);
    bool continuing = m.config.reuse_kv && m.decoder->cached_len() > 0;
    std::vector<int64_t> feed;
    // Runs at most twice: if the continued conversation would overflow, the second pass encodes
    // the prompt again as the start of a new one.
    for (;;) {
        const auto start = Clock::now();
        auto ids = m.tokenizer->encode(m.format(prompt, continuing), false);
        c.tokenize_us += micros_since(start);
        feed.clear();
        // The last token of a reply cut off by a limit or a stop text is in the text but not in
        // the cache, so it has to go in ahead of the mark that closes that reply.
        if (continuing && m.unfed >= 0) feed.push_back(m.unfed);
        feed.insert(feed.end(), ids.begin(), ids.end());
        const auto kept = continuing ? static_cast<std::size_t>(m.decoder->cached_len()) : 0;
        // Strictly less, so that at least one token of reply fits. With a context of 2048 and 2000
        // tokens kept, a feed of 47 passes and one of 48 starts over.
        if (kept + feed.size() < max_context) break;
        if (!continuing)
            throw std::length_error("prompt of " + std::to_string(feed.size()) + " tokens does not fit the context of " +
                                    std::to_string(max_context) + " tokens");
        continuing = false;  // start a new conversation rather than fail
    }
    if (!continuing) {
        m.decoder->clear();
        m.messages = 0;
        m.unfed = -1;
    }

    // In chunks: a model's logits cover every position it is given, which for a long prompt
    // would take far more memory than the model itself.
    auto start = Clock::now();
    std::span<const float> logits;
    try {
        const auto chunk = static_cast<std::size_t>(m.config.prefill_chunk);
        // The cache grows with each chunk, and only the last chunk's logits are used. A feed of
        // 1000 with chunks of 512 runs as 512 and 488.
        for (std::size_t at = 0; at < feed.size(); at += chunk)
            logits = m.decoder->forward(std::span<const int64_t>(feed).subspan(at, std::min(chunk, feed.size() - at)));
    } catch (...) {
        // A cache holding part of a prompt would garble the conversation: start the next one afresh.
        m.decoder->clear();
        m.messages = 0;
        throw;
    }
    c.prefill_us = micros_since(start);
    m.unfed = -1;
    c.prompt_len = static_cast<int>(feed.size());
    c.all_seq_len = static_cast<int>(m.decoder->cached_len());
    ++m.messages;

    start = Clock::now();
    m.pending = m.sampler.pick(logits);
    c.sample_us += micros_since(start);
    c.current_token = m.pending;
    m.reply_limit = max_new_tokens > 0 ? max_new_tokens : m.config.max_new_tokens;
    m.stopped = false;
    m.reply_open = true;
    if (m.is_eos(m.pending)) finish_reply();

    if (max_new_tokens == 0) return;
    std::size_t written = 0;
    while (!m.stopped) {
        step();
        if (os && c.generate_str.size() > written) {
            os->write(c.generate_str.data() + written, static_cast<std::streamsize>(c.generate_str.size() - written));
            written = c.generate_str.size();
        }
    }
    if (os && end_with) *os << end_with;
}

// Continues the reply that response() began; returns less than count when the reply ends first.
int Llm::generate(int count) {
    int made = 0;
    while (made < count && !impl_->stopped) {
        step();
        ++made;
    }
    return made;
}

// Adds the pending token to the reply, then either ends the reply or runs the token through the
// model to pick the next. Callers check stopped first, because pending is -1 once a reply has
// ended.
void Llm::step() {
    auto& m = *impl_;
    auto& c = *context_;
    const int32_t token = m.pending;
    c.generate_str += m.bytes_of(token);
    ++c.gen_seq_len;

    // Looks at the end of the whole reply, so a stop text spread over several tokens is found too.
    // It stays in the reply.
    const bool stop_text = std::any_of(m.stop_texts.begin(), m.stop_texts.end(), [&](const std::string& s) {
        return c.generate_str.size() >= s.size() &&
               c.generate_str.compare(c.generate_str.size() - s.size(), s.size(), s) == 0;
    });
    // The context test keeps the last place free: with a limit of 2048, the reply ends once 2047
    // tokens are cached.
    if (stop_text || c.gen_seq_len >= m.reply_limit || m.decoder->cached_len() + 1 >= m.config.max_context) {
        m.unfed = token;  // enters the cache at the start of the next reply
        finish_reply();
        return;
    }

    const int64_t id = token;
    auto start = Clock::now();
    auto logits = m.decoder->forward({&id, 1});
    c.decode_us += micros_since(start);
    c.all_seq_len = static_cast<int>(m.decoder->cached_len());

    start = Clock::now();
    m.pending = m.sampler.pick(logits);
    c.sample_us += micros_since(start);
    c.current_token = m.pending;
    if (m.is_eos(m.pending)) finish_reply();
}

bool Llm::add_stop_text(std::size_t* count, const char* text) noexcept {
    auto& stops = impl_->stop_texts;
    bool added = false;
    // An empty text is refused because any reply ends with it, which would stop each one after its
    // first token.
    if (text && *text && std::find(stops.begin(), stops.end(), text) == stops.end()) {
        try {
            stops.emplace_back(text);
            added = true;
        } catch (...) {
        }
    }
    if (count) *count = stops.size();
    return added;
}

// Measures the candidate thread counts and leaves the decoder running with the fastest. A count
// fixed in the configuration wins, and nothing is done then. A new decoder starts with an empty
// cache, so the conversation is reset with it. Failures do not reach the caller.
void Llm::tuning(TuneType type, std::vector<int> candidates) noexcept {
    auto& m = *impl_;
    if (type != TuneType::IntraOpThreads || !m.loaded() || m.config.threads > 0) return;
    const auto start = Clock::now();
    try {
        const int hardware = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
        std::vector<int> counts;
        for (int c : candidates) {
            if (c < 1) continue;
            // Capping can create duplicates, which are dropped: on 8 hardware threads, 0, 4, 16
            // and 32 become 4 and 8.
            c = std::min(c, hardware);
            if (std::find(counts.begin(), counts.end(), c) == counts.end()) counts.push_back(c);
        }
        if (counts.empty()) return;

        const fs::path model = m.config.resolve(m.config.model);
        std::string key;
        fs::path cache_file;
        nlohmann::json cache = nlohmann::json::object();
        if (!m.config.tmp_path.empty()) {
            std::error_code ec;
            const auto when = fs::last_write_time(model, ec).time_since_epoch().count();
            // Ties a stored result to the model file's path, size and time, the hardware and the
            // candidates, so a change in one of them leads to a new measurement.
            key = fs::weakly_canonical(model, ec).string() + "|" + std::to_string(fs::file_size(model, ec)) + "|" +
                  std::to_string(when) + "|" + std::to_string(hardware);
            for (int c : counts) key += "|" + std::to_string(c);
            cache_file = fs::path(m.config.tmp_path) / "llm_tuning.json";
            try {
                cache = read_json_file(cache_file, io::Links::Refuse);
                if (!cache.is_object()) cache = nlohmann::json::object();
            } catch (const std::exception&) {
            }
        }

        int chosen = 0;
        bool replaced = false;
        // A stored count is used only if it is among the current candidates; the key is empty when
        // no cache folder is configured.
        if (auto hit = cache.find(key); !key.empty() && hit != cache.end() && hit->is_number_integer() &&
                                        std::find(counts.begin(), counts.end(), hit->get<int>()) != counts.end()) {
            chosen = hit->get<int>();
        } else if (counts.size() == 1) {
            chosen = counts.front();
        } else {
            // A short prompt and a few single-token steps, as a reply would run them.
            const int64_t vocab = static_cast<int64_t>(std::max<std::size_t>(1, m.tokenizer->vocab_size()));
            std::vector<int64_t> probe(16);
            // The remainder keeps the ids inside the vocabulary: they run 0, 7, 14 up to 105, but
            // with 50 tokens the ninth is 56 % 50 = 6.
            for (std::size_t i = 0; i < probe.size(); ++i) probe[i] = static_cast<int64_t>(i * 7) % vocab;
            auto measure = [&](OnnxDecoder& d) {
                d.clear();
                d.forward(probe);  // warm-up
                d.clear();
                const auto t = Clock::now();
                d.forward(probe);
                for (int i = 0; i < 8; ++i) d.forward({&probe[static_cast<std::size_t>(i)], 1});
                d.clear();
                return Clock::now() - t;
            };
            // One session at a time, the loaded one included, so tuning never needs more memory
            // than the model itself; the chosen count then gets a session of its own.
            const int loaded_threads = m.decoder->intra_op_threads();
            m.decoder.reset();
            try {
                Clock::duration best_time = Clock::duration::max();
                for (int c : counts) {
                    OnnxDecoder candidate(model, c);
                    const auto took = measure(candidate);
                    if (took < best_time) {
                        best_time = took;
                        chosen = c;
                    }
                }
            } catch (...) {
                // The old decoder is gone by now, so one is built with its former thread count;
                // the cached conversation cannot be brought back, which is why reset() follows.
                m.decoder = std::make_unique<OnnxDecoder>(model, loaded_threads);
                reset();
                throw;
            }
            // Failing to make the folder or write the file is ignored: the choice still holds for
            // this run and is measured again next time.
            if (!key.empty()) {
                cache[key] = chosen;
                std::error_code ec;
                fs::create_directories(cache_file.parent_path(), ec);
                // Never written through a link or into a FIFO planted at the name.
                io::replace_file(cache_file.string(), cache.dump(1));
            }
        }
        // After a measurement there is no decoder, so one is built. With a stored or single
        // choice, a decoder that already has this count stays, and the conversation with it.
        if (!m.decoder || m.decoder->intra_op_threads() != chosen) {
            m.decoder.reset();
            m.decoder = std::make_unique<OnnxDecoder>(model, chosen);
            replaced = true;
        }
        if (replaced) reset();
    } catch (...) {
        // Keep the model usable with its loaded setting.
        if (!m.decoder) {
            try {
                m.decoder = std::make_unique<OnnxDecoder>(m.config.resolve(m.config.model), m.config.threads);
            } catch (...) {
            }
        }
    }
    context_->tune_us = micros_since(start);
}

}  // namespace harkwell::engine
