#ifndef HARKWELL_LLM_SHIM_H
#define HARKWELL_LLM_SHIM_H
/* Plain C functions over the language-model engine. No exception crosses them: the functions
 * that can fail return null, false or 0, and texts they hand out are freed with llm_free_string. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LlmModel LlmModel; /* opaque: one engine model */

/* Counters of the current reply, copied field by field from the model's context. */
typedef struct LlmContextRecord {
    int32_t prompt_len;
    int32_t gen_seq_len;
    int32_t all_seq_len;
    int64_t load_us;
    int64_t tune_us;
    int64_t tokenize_us;
    int64_t prefill_us;
    int64_t decode_us;
    int64_t sample_us;
    int32_t current_token;
} LlmContextRecord;

/* One new piece of the reply (bytes, length; not zero-terminated, may split a UTF-8 character).
 * Returns true to go on. */
typedef bool (*LlmTextCallback)(const char* bytes, size_t len, void* user);

LlmModel* llm_create(const char* config_path);
void llm_destroy_model(LlmModel* model);
void llm_set_config(LlmModel* model, const char* config_json);
bool llm_load(LlmModel* model);
void llm_tune(LlmModel* model);
bool llm_submit_text(LlmModel* model, const char* text);
int64_t llm_chat_stream(LlmModel* model, const char* prompt, LlmTextCallback callback, void* user);
/* Why the calling thread's last llm_chat_stream ended early ("" when it did not fail, for
 * example "prompt of 5000 tokens does not fit the context of 4096 tokens"). Valid until that
 * thread's next llm_chat_stream. */
const char* llm_last_error(void);
int32_t llm_get_context(LlmModel* model, LlmContextRecord* record);
char* llm_get_generated_text(LlmModel* model);
void llm_free_string(char* text);
uint64_t llm_get_history_count(LlmModel* model);
void llm_reset_model(LlmModel* model);
bool llm_get_stopped(LlmModel* model);
bool llm_get_reuse_kv(LlmModel* model);
/* Tokens the model is fed for the text (len bytes, zero bytes allowed) as the first message of
 * a new conversation, its chat template included; -1 when the model is not loaded or the text
 * cannot be tokenized. */
int64_t llm_count_prompt_tokens(LlmModel* model, const char* text, size_t len);
/* llm_count_prompt_tokens apart from the model: a counter that any thread may use while the
 * model serves other calls, and after it is destroyed. Null when the model is not loaded. */
typedef struct LlmTokenCounter LlmTokenCounter;
LlmTokenCounter* llm_new_token_counter(LlmModel* model);
/* As llm_count_prompt_tokens; -1 when the text cannot be tokenized. */
int64_t llm_counter_count(const LlmTokenCounter* counter, const char* text, size_t len);
void llm_free_token_counter(LlmTokenCounter* counter);
/* The model's context and the most tokens one reply may have; 0 when model or an out pointer
 * is null, else 1. */
int32_t llm_get_limits(LlmModel* model, int32_t* max_context, int32_t* max_new_tokens);

#ifdef __cplusplus
}
#endif

#endif
