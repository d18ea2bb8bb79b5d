// Fuzz target: the bytes of model.dat and the keys of its selection screen. The list the
// station reads is held against a reference split written from the file format, the
// screen against the list, and the model chosen against the keys pressed.
//
// Input: the number of scripted keys (byte 0), the file's bytes, and the keys at the back.
#include <cstdio>
#include <cstring>

#include "devicetest/devicetest.h"
#include "fuzz/fuzz_support.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace {

constexpr int REF_PIECE = 34;
constexpr int REF_ROWS = 20;

// The list as the format describes it: pieces up to and including a line feed, at most
// 34 bytes; each entry is its piece cut before the first CR, FF or 0x1A, taken as text
// (to its first zero byte); an empty entry, the end of the file or the 40th entry ends it.
int ref_split(const uint8_t *data, size_t len, char entries[][MODEL_ENTRY_LEN]) {
    int count = 0;
    size_t pos = 0;
    while (count < MODEL_MAX_ENTRIES && pos < len) {
        size_t end = pos;
        while (end < len && end - pos < REF_PIECE) {
            if (data[end++] == '\n') break;
        }
        char text[REF_PIECE + 1] = {};
        for (size_t i = pos; i < end && data[i] != '\r' && data[i] != '\f' && data[i] != 0x1A && data[i] != 0; ++i)
            text[i - pos] = (char)data[i];
        pos = end;
        if (text[0] == 0) break;
        std::memcpy(entries[count++], text, sizeof text);
    }
    return count;
}

// The entry the bar rests on when the keys run out or select: -1 for ESC, or when no key
// selects (the guard's ESC then comes first).
int ref_choice(int count, const uint16_t *keys, int nkeys) {
    int current = 0;
    for (int i = 0; i < nkeys; ++i) {
        uint16_t k = keys[i];
        uint8_t ch = (uint8_t)(k & 0xFF);
        if (k == KEY_UP && current > 0) --current;
        else if (k == KEY_DOWN && current + 1 < count) ++current;
        else if (k == KEY_LEFT && current >= REF_ROWS) current -= REF_ROWS;
        else if (k == KEY_RIGHT && current + REF_ROWS < count) current += REF_ROWS;
        if (ch == 0x1B) return -1;
        if (ch == ' ') return count > 0 ? current : -1;
    }
    return -1;
}

struct ModelRun {
    int16_t result;
};

void model_select(void *ctx) { static_cast<ModelRun *>(ctx)->result = SelectModelName(); }

void model_in_dir(void *ctx) { (void)fz_run(model_select, ctx); }

[[noreturn]] void model_fail(const char *what, int entry) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "model list: %s (entry %d)", what, entry);
    fz_fail(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FzIn in = fz_in(data, size);
    uint8_t nkeys = in.byte();
    fz_station_start();
    uint16_t keys[512];
    int scripted = fz_script_keys(&in, nkeys, nullptr, keys, 512);
    const uint8_t *file = in.data + in.head;
    size_t file_len = in.left();
    char path[256];
    if (!fz_write_file("model.dat", file, file_len, path, sizeof path)) fz_fail("cannot write model.dat");

    static char ref[MODEL_MAX_ENTRIES][MODEL_ENTRY_LEN];
    std::memset(ref, 0, sizeof ref);
    int count = ref_split(file, file_len, ref);
    static ModelList parsed;
    if (model_parse_list(file, file_len, &parsed) != count || parsed.count != count)
        model_fail("model_parse_list counts other entries than the format", count);
    for (int i = 0; i < count; ++i)
        if (std::memcmp(parsed.entry[i], ref[i], MODEL_ENTRY_LEN) != 0)
            model_fail("an entry differs from the format", i);

    ModelRun run{};
    fz_in_dir(model_in_dir, &run);

    // The screen shows every entry at its place, the chosen one as the key presses say.
    for (int i = 0; i < count; ++i) {
        int row = i % REF_ROWS + 2, col = i / REF_ROWS * 40;
        for (int k = 0; ref[i][k] && col + k < VID_COLS; ++k)
            if (vid_char_at(row, col + k) != (uint8_t)ref[i][k]) model_fail("an entry is not shown as read", i);
    }
    int want = ref_choice(count, keys, scripted);
    if (want == -1 && run.result != -1) model_fail("a model was chosen without SPACE", want);
    if (want >= 0 && (run.result != 0 || std::strcmp(UsedModelName, ref[want]) != 0))
        model_fail("the model chosen is not the one the bar was on", want);
    return 0;
}
