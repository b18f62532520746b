/* Converts an audio file to another rate and file type through a short effects
 * chain, using only the library's public interface:
 *
 *     convert INPUT OUTPUT RATE
 *
 * The output's type follows its file name's extension. The chain is the
 * library's "input" effect, "rate" and the library's "output" effect; the
 * same conversion on the command line is
 * `zuv -D INPUT --comment "" OUTPUT rate RATE`. */
#include <zuv.h>

#include <stdio.h>
#include <stdlib.h>

/* Creates the named effect, gives it its arguments and adds it to the chain;
 * the chain keeps its own copy of the effect record. */
static int add(zuv_effects_chain_t* chain, const char* name, int argc, char* argv[],
               zuv_signalinfo_t* signal, const zuv_signalinfo_t* out_signal)
{
    const zuv_effect_handler_t* handler = zuv_find_effect(name);
    zuv_effect_t* effect;
    if (!handler) {
        fprintf(stderr, "convert: no effect `%s'\n", name);
        return 0;
    }
    effect = zuv_create_effect(handler);
    if (zuv_effect_options(effect, argc, argv) != ZUV_SUCCESS ||
        zuv_add_effect(chain, effect, signal, out_signal) != ZUV_SUCCESS) {
        fprintf(stderr, "convert: cannot use effect `%s'\n", name);
        zuv_discard_effect(effect);
        return 0;
    }
    free(effect);
    return 1;
}

int main(int argc, char* argv[])
{
    zuv_format_t *in, *out;
    zuv_effects_chain_t* chain;
    zuv_signalinfo_t signal, out_signal;
    zuv_encodinginfo_t out_encoding;
    char* args[1];
    int ok;

    if (argc != 4) {
        fprintf(stderr, "usage: convert INPUT OUTPUT RATE\n");
        return 1;
    }
    if (zuv_init() != ZUV_SUCCESS)
        return 2;
    in = zuv_open_read(argv[1], NULL, NULL, NULL);
    if (!in) {
        zuv_quit();
        return 2;
    }
    /* The output is opened once the chain says what it will receive (its rate
     * and length); it keeps the input's precision, so its default sample size
     * is the input's. The chain reads the output's encoding only once the
     * output effect is added. */
    zuv_init_encodinginfo(&out_encoding);
    chain = zuv_create_effects_chain(&in->encoding, &out_encoding);
    signal = in->signal;
    args[0] = (char*)in;
    ok = add(chain, "input", 1, args, &signal, &in->signal);
    out_signal = in->signal;
    out_signal.rate = atof(argv[3]);
    args[0] = argv[3];
    ok = ok && add(chain, "rate", 1, args, &signal, &out_signal);
    out = NULL;
    if (ok) {
        out_signal = signal;
        out_signal.precision = in->signal.precision;
        out = zuv_open_write(argv[2], &out_signal, NULL, NULL, NULL, NULL);
        ok = out != NULL;
    }
    if (ok) {
        out_encoding = out->encoding;
        args[0] = (char*)out;
        ok = add(chain, "output", 1, args, &signal, &out->signal);
    }
    /* The chain's end status is ZUV_EOF also when an effect ends the run early;
     * a failing write shows when the output is closed. */
    if (ok)
        zuv_flow_effects(chain, NULL, NULL);

    zuv_delete_effects_chain(chain);
    if (out && zuv_close(out) != ZUV_SUCCESS)
        ok = 0;
    zuv_close(in);
    zuv_quit();
    return ok ? 0 : 2;
}
