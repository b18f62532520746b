/* Reads audio from a buffer in memory and writes the result to a memory buffer
 * that grows as it fills, using only the library's public interface:
 *
 *     memory INPUT OUTPUT TYPE
 *
 * INPUT is loaded whole into memory and opened from there; the chain is the
 * library's "input" effect, "gain -6", "trim 0.25 0.5" and the library's
 * "output" effect, writing a file of type TYPE into a growing buffer, which
 * is then saved as OUTPUT. The same on the command line is
 * `zuv -D INPUT --comment "" -t TYPE OUTPUT gain -6 trim 0.25 0.5`. */
#include <zuv.h>

#include <stdio.h>
#include <stdlib.h>

static char* load(const char* path, size_t* size)
{
    FILE* fp = fopen(path, "rb");
    char* data = NULL;
    long n;
    if (!fp)
        return NULL;
    if (fseek(fp, 0, SEEK_END) == 0 && (n = ftell(fp)) > 0 && fseek(fp, 0, SEEK_SET) == 0) {
        data = malloc((size_t)n);
        if (data && fread(data, 1, (size_t)n, fp) != (size_t)n) {
            free(data);
            data = NULL;
        }
        *size = (size_t)n;
    }
    fclose(fp);
    return data;
}

static int add(zuv_effects_chain_t* chain, const char* name, int argc, char* argv[],
               zuv_signalinfo_t* signal, const zuv_signalinfo_t* out_signal)
{
    const zuv_effect_handler_t* handler = zuv_find_effect(name);
    zuv_effect_t* effect;
    if (!handler)
        return 0;
    effect = zuv_create_effect(handler);
    if (zuv_effect_options(effect, argc, argv) != ZUV_SUCCESS ||
        zuv_add_effect(chain, effect, signal, out_signal) != ZUV_SUCCESS) {
        fprintf(stderr, "memory: cannot use effect `%s'\n", name);
        zuv_discard_effect(effect);
        return 0;
    }
    free(effect);
    return 1;
}

int main(int argc, char* argv[])
{
    char gain_arg[] = "-6", trim_start[] = "0.25", trim_length[] = "0.5";
    char *gain_args[1], *trim_args[2], *stream_args[1];
    char* input_data;
    size_t input_size = 0;
    char* output_data = NULL;
    size_t output_size = 0;
    zuv_format_t *in, *out;
    zuv_effects_chain_t* chain;
    zuv_signalinfo_t signal, out_signal;
    zuv_encodinginfo_t out_encoding;
    FILE* fp;
    int ok;

    if (argc != 4) {
        fprintf(stderr, "usage: memory INPUT OUTPUT TYPE\n");
        return 1;
    }
    input_data = load(argv[1], &input_size);
    if (!input_data) {
        fprintf(stderr, "memory: cannot read `%s'\n", argv[1]);
        return 2;
    }
    if (zuv_init() != ZUV_SUCCESS)
        return 2;
    in = zuv_open_mem_read(input_data, input_size, NULL, NULL, NULL);
    if (!in) {
        free(input_data);
        zuv_quit();
        return 2;
    }
    zuv_init_encodinginfo(&out_encoding);
    chain = zuv_create_effects_chain(&in->encoding, &out_encoding);
    signal = in->signal;
    stream_args[0] = (char*)in;
    ok = add(chain, "input", 1, stream_args, &signal, &in->signal);
    gain_args[0] = gain_arg;
    ok = ok && add(chain, "gain", 1, gain_args, &signal, &signal);
    trim_args[0] = trim_start;
    trim_args[1] = trim_length;
    ok = ok && add(chain, "trim", 2, trim_args, &signal, &signal);
    /* A growing buffer cannot be rewound to mend a header, so the output is
     * opened once the chain knows the length it will write. */
    out = NULL;
    if (ok) {
        out_signal = signal;
        out_signal.precision = in->signal.precision;
        out = zuv_open_memstream_write(&output_data, &output_size, &out_signal, NULL, argv[3],
                                       NULL);
        ok = out != NULL;
    }
    if (ok) {
        out_encoding = out->encoding;
        stream_args[0] = (char*)out;
        ok = add(chain, "output", 1, stream_args, &signal, &out->signal);
    }
    /* trim ends the run early, so the chain's status is ZUV_EOF; a failing
     * write shows when the output is closed. */
    if (ok)
        zuv_flow_effects(chain, NULL, NULL);
    zuv_delete_effects_chain(chain);
    /* Closing completes the file; the buffer is whole from here on. */
    if (out && zuv_close(out) != ZUV_SUCCESS)
        ok = 0;
    zuv_close(in);
    zuv_quit();
    free(input_data);

    if (ok) {
        fp = fopen(argv[2], "wb");
        ok = fp && fwrite(output_data, 1, output_size, fp) == output_size;
        ok = fp && fclose(fp) == 0 && ok;
    }
    free(output_data);
    return ok ? 0 : 2;
}
