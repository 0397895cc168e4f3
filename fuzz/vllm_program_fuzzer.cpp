// The Python program the vLLM adapter runs with `python3 -c`, built around
// a model path taken as the adapter takes it (invalid UTF-8 replaced
// first).  No path may change what the program does, so for every input:
// - the program is the fixed template with the escaped path, and nothing
//   else, between the quotes of `model="..."`;
// - that literal holds no unescaped double quote and does not end in a
//   lone backslash, so it closes where the template closes it;
// - undoing the escaping (a backslash before a backslash or a quote is
//   dropped) gives back the path;
// - scanning the program's string literals the way Python's tokenizer does
//   fails exactly when the path holds a line break ("\n" or "\r"; a NUL,
//   which the process layer refuses to pass, counts too), and only inside
//   the model literal.
// The same holds for the prompt literal with the input as the prompt.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "runtime/vllm/vllm_program.hpp"

namespace {

constexpr std::string_view kPrompt = "Summarize the following text in one sentence:";
constexpr std::string_view kPath = "/models/plain.gguf";

// The reverse of escape_python_string, or nothing when `literal` is not
// something it can produce.
std::optional<std::string> unescape(std::string_view literal) {
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    char c = literal[i];
    if (c == '"') return std::nullopt;  // would end the literal
    if (c == '\\') {
      if (i + 1 == literal.size()) return std::nullopt;  // would escape the closing quote
      c = literal[++i];
      if (c != '\\' && c != '"') return std::nullopt;
    }
    out.push_back(c);
  }
  return out;
}

bool breaks_a_line(std::string_view text) {
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// Where Python's tokenizer gives up on `program`: the offset of the first
// single-quoted string literal that a line break (or NUL) cuts short, or
// nothing when every literal closes.  The program has no comments, no
// triple quotes and no raw strings, so this is all that can go wrong.
std::optional<std::size_t> unterminated_literal(std::string_view program) {
  std::size_t i = 0;
  while (i < program.size()) {
    const char quote = program[i];
    if (quote == '\0') return i;
    if (quote != '"' && quote != '\'') {
      ++i;
      continue;
    }
    const std::size_t start = i++;
    for (;;) {
      if (i == program.size()) return start;
      const char c = program[i];
      if (c == '\n' || c == '\r' || c == '\0') return start;
      if (c == '\\') {
        // An escaped line break would continue the literal; the escaping
        // never leaves one, so it is taken as a break here.
        if (i + 1 == program.size()) return start;
        const char next = program[i + 1];
        if (next == '\n' || next == '\r' || next == '\0') return start;
        i += 2;
        continue;
      }
      ++i;
      if (c == quote) break;
    }
  }
  return std::nullopt;
}

// `program` is the template around `inserted` at the literal that starts
// after `opening`; checks the literal and returns where it starts.
std::size_t check_literal(const std::string& program, const std::string& template_text,
                          std::string_view opening, std::string_view inserted) {
  const std::size_t at = template_text.find(opening);
  FUZZ_REQUIRE(at != std::string::npos);
  const std::size_t start = at + opening.size();
  // The template with an empty text has its closing quote right there.
  FUZZ_REQUIRE(template_text[start] == '"');
  const std::string_view before(template_text.data(), start);
  const std::string_view after(template_text.data() + start, template_text.size() - start);
  FUZZ_REQUIRE(program.size() >= before.size() + after.size());
  FUZZ_REQUIRE(std::string_view(program).starts_with(before));
  FUZZ_REQUIRE(std::string_view(program).ends_with(after));
  const std::string_view literal =
      std::string_view(program).substr(start, program.size() - before.size() - after.size());
  FUZZ_REQUIRE(literal == halvorn::escape_python_string(inserted));
  const auto decoded = unescape(literal);
  FUZZ_REQUIRE(decoded.has_value() && *decoded == inserted);
  return start;
}

void check_program(const std::string& program, const std::string& template_text,
                   std::size_t literal_start, std::string_view inserted) {
  FUZZ_REQUIRE(!unterminated_literal(template_text).has_value());
  const auto failure = unterminated_literal(program);
  FUZZ_REQUIRE(failure.has_value() == breaks_a_line(inserted));
  if (failure) FUZZ_REQUIRE(*failure == literal_start - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = halvorn::utf8_replace_invalid(halvorn::fuzz::as_text(data, size));
  const auto quantization = static_cast<halvorn::Quantization>(size % 6);

  const std::string model_template = halvorn::vllm_program("", quantization, kPrompt);
  const std::string with_path = halvorn::vllm_program(text, quantization, kPrompt);
  const std::size_t model_at = check_literal(with_path, model_template, "LLM(model=\"", text);
  check_program(with_path, model_template, model_at, text);

  const std::string prompt_template = halvorn::vllm_program(kPath, quantization, "");
  const std::string with_prompt = halvorn::vllm_program(kPath, quantization, text);
  const std::size_t prompt_at = check_literal(with_prompt, prompt_template, "generate([\"", text);
  check_program(with_prompt, prompt_template, prompt_at, text);
  return 0;
}
