// quenfold.sievecore: the mask update of one TensorFlow kernel at a training step,
// element-wise per output channel (block_size 0) or block-structured in words of
// block_size input channels grouped by mac_group.
//
// Everything here is TensorFlow's Python API called on whole tensors, so the update
// runs eagerly and inside tf.function alike: the host only does arithmetic on Python
// values (the sparsity, the knobs, static shapes), never a truth test of a tensor or a
// loop over tensor values.
#include <pyglue.hpp>
#include <quenfold/quenfold.hpp>

#include <initializer_list>

namespace py = pybind11;

namespace {

const char* const kModuleDoc = "Helper functions to add support for magnitude-based model pruning.";

const char* const kUpdateMaskDoc =
    "Update the mask of a given weight tensor.\n"
    "\n"
    "    It first estimates the threshold value such that a given fraction of the\n"
    "    weights have a magnitude below it.\n"
    "\n"
    "    Args:\n"
    "        weights: the weight tensor to be masked.\n"
    "\n"
    "    Returns:\n"
    "        new_threshold: the new threshold, based on the weights and on the\n"
    "            sparsity at the current global step.\n"
    "        new_mask: a tensor of the same size and shape as the weights, holding\n"
    "            0 or 1 to show which of the weights fall below the threshold.\n"
    "\n"
    "    Raises:\n"
    "        ValueError: if the sparsity is not defined.\n";

py::list pylist(std::initializer_list<py::object> items) {
    py::list out;
    for (const py::object& item : items) out.append(item);
    return out;
}

// `len(shape) == 2`, with len's own error for a shape of unknown rank.
bool is_2d(const py::object& tensor) { return py::len(tensor.attr("shape")) == 2; }

// ---- The reported threshold ----

// Element count from which the radix selection below replaces the full sort.
constexpr long kSelectFrom = 1 << 16;

// The k-th largest entry of `flat` (1-D, non-negative magnitudes), equal magnitudes
// counted one by one: the entry at index k - 1 of all magnitudes sorted from largest to
// smallest. A full sort of a large kernel costs far more than the mask itself, so for
// floating magnitudes the entry is found by radix selection instead: a non-negative
// float orders exactly like its bit pattern read as an integer, so the bit pattern of
// the k-th largest is built 16 bits at a time from the top, each pass counting in a
// histogram the next 16 bits of the entries that share the bits found so far, and
// taking the bucket where the rank falls. Two passes for float32, four for float64,
// one for 16-bit floats.
// Other dtypes, and kernels too small to gain from it, take the full sort.
py::object kth_largest(const py::object& tf, const py::object& flat, const py::object& k) {
    py::object dtype = flat.attr("dtype");
    py::object int_dtype;
    int width = 0;
    if (pyglue::compare(dtype, tf.attr("float32"), Py_EQ)) {
        int_dtype = tf.attr("int32");
        width = 32;
    } else if (pyglue::compare(dtype, tf.attr("float64"), Py_EQ)) {
        int_dtype = tf.attr("int64");
        width = 64;
    } else if (pyglue::compare(dtype, tf.attr("float16"), Py_EQ) ||
               pyglue::compare(dtype, tf.attr("bfloat16"), Py_EQ)) {
        int_dtype = tf.attr("int16");
        width = 16;
    }
    // Small kernels sort faster than the selection's few dozen operations run.
    py::object count = flat.attr("shape").attr("num_elements")();
    if (width == 0 || pyglue::is_none(count) || pyglue::compare(count, py::int_(kSelectFrom), Py_LT)) {
        py::object values = tf.attr("math").attr("top_k")(flat, py::arg("k") = tf.attr("size")(flat))[py::int_(0)];
        return tf.attr("gather")(values, k - py::int_(1));
    }

    py::object bitwise = tf.attr("bitwise");
    py::object int32 = tf.attr("int32");
    py::object bits = tf.attr("bitcast")(flat, int_dtype);
    auto as_int = [&](long value) -> py::object { return tf.attr("constant")(py::int_(value), int_dtype); };
    py::object rank = k;  // rank among the entries that share the bits found so far, 1 = largest
    py::object pattern = as_int(0);
    py::object bins = tf.attr("constant")(py::int_(65536), int32);
    for (int shift = width - 16; shift >= 0; shift -= 16) {
        // The sign bit is clear, so the top 16 bits need no mask.
        py::object digits = bitwise.attr("right_shift")(bits, as_int(shift));
        if (shift != width - 16) digits = bitwise.attr("bitwise_and")(digits, as_int(0xFFFF));
        if (width != 32) digits = tf.attr("cast")(digits, int32);
        // Only the entries whose higher bits are those found so far are counted.
        py::object weights =
            shift == width - 16
                ? tf.attr("zeros")(py::make_tuple(0), py::arg("dtype") = int32)
                : tf.attr("cast")(pyglue::rich_compare(bitwise.attr("right_shift")(bits, as_int(shift + 16)),
                                          bitwise.attr("right_shift")(pattern, as_int(shift + 16)), Py_EQ),
                                  int32);
        py::object counts = tf.attr("raw_ops").attr("Bincount")(py::arg("arr") = digits, py::arg("size") = bins,
                                                                 py::arg("weights") = weights);
        py::object at_least = tf.attr("math").attr("cumsum")(counts, py::arg("reverse") = true);
        // Buckets at or above the wanted one hold at least `rank` entries.
        py::object digit =
            tf.attr("reduce_sum")(tf.attr("cast")(pyglue::rich_compare(at_least, rank, Py_GE), int32)) - py::int_(1);
        rank = rank - (tf.attr("gather")(at_least, digit) - tf.attr("gather")(counts, digit));
        pattern = bitwise.attr("bitwise_or")(
            pattern, bitwise.attr("left_shift")(tf.attr("cast")(digit, int_dtype), as_int(shift)));
    }
    return tf.attr("bitcast")(pattern, dtype);
}

// ---- What both mask paths start from ----

// The block-pruning knobs of one call, as SieveKnobs hands them out.
struct Knobs {
    py::object block_size, mac_group, peak_search;
};

// The magnitudes of one kernel and its sizes, as both mask paths start from them (the
// PyTorch method prepares the same values from its weight).
struct Prepared {
    py::object abs_weights;  // |weights| in the kernel layout: [ich, och] or [k1, k2, ich, och]
    py::object abs_W2;       // |weights| channels-last: [och, k1, k2, ich]; block path only
    bool is_fc = false;
    py::object och_size, ich_size, k1_size, k2_size;
};

Prepared prepare(const py::object& tf, const py::object& weights) {
    Prepared p;
    // Magnitudes, kept in the kernel layout.
    p.abs_weights = tf.attr("math").attr("abs")(weights);
    p.is_fc = is_2d(p.abs_weights);
    if (!p.is_fc && py::len(p.abs_weights.attr("shape")) != 4) {
        // Not a kernel: the transposition into output-first layout fails with
        // TensorFlow's own error for this rank.
        tf.attr("transpose")(p.abs_weights, pylist({py::int_(3), py::int_(2), py::int_(0), py::int_(1)}));
        throw py::value_error("kernel of rank 2 or 4 expected");
    }
    p.k1_size = p.is_fc ? py::object(py::int_(1)) : quenfold::dim(p.abs_weights, 0);
    p.k2_size = p.is_fc ? py::object(py::int_(1)) : quenfold::dim(p.abs_weights, 1);
    p.ich_size = quenfold::dim(p.abs_weights, p.is_fc ? 0 : 2);
    p.och_size = quenfold::dim(p.abs_weights, p.is_fc ? 1 : 3);
    return p;
}

// Channels-last layout [och, k1, k2, ich]: the input channels of a kernel position are
// consecutive, so words are cut by reshaping.
py::object channels_last(const py::object& tf, const Prepared& p) {
    if (p.is_fc)
        return tf.attr("reshape")(tf.attr("transpose")(p.abs_weights, pylist({py::int_(1), py::int_(0)})),
                                  pylist({p.och_size, p.k1_size, p.k2_size, p.ich_size}));
    return tf.attr("transpose")(p.abs_weights,
                                py::arg("perm") = pylist({py::int_(3), py::int_(0), py::int_(1), py::int_(2)}));
}

// ---- Element-wise pruning: every output channel by its own threshold ----

// Each channel's magnitudes are sorted in a row of their own (their order before the
// sort does not matter), and the mask compares the kernel with the channel thresholds
// broadcast over the last axis (output channels), so it comes out in the kernel layout
// directly.
py::tuple elementwise_mask(const py::object& tf, const Prepared& p, const py::object& sparsity) {
    py::object rows = tf.attr("transpose")(tf.attr("reshape")(p.abs_weights, pylist({py::int_(-1), p.och_size})),
                                           pylist({py::int_(1), py::int_(0)}));
    py::object data = tf.attr("sort")(rows);
    py::object n = quenfold::dim(data, 1);
    py::object num_prune = n * sparsity;
    // A count of exactly 0 needs no test of its own: column 0 then holds every channel's
    // smallest magnitude and every entry reaches it, so the mask is all ones.
    py::object idx_prune = tf.attr("minimum")(num_prune, n - py::int_(1));
    py::object column = tf.attr("cast")(idx_prune, py::arg("dtype") = tf.attr("int32"));
    py::object threshold = data[py::make_tuple(py::slice(), column)];
    py::object mask = tf.attr("cast")(pyglue::rich_compare(p.abs_weights, threshold, Py_GE),
                                      py::arg("dtype") = tf.attr("float32"));
    return py::make_tuple(threshold, mask);
}

// ---- Block pruning: words of block_size input channels, groups of mac_group words ----

py::object word_norm(const py::object& tf, const py::object& W3_desc, const py::object& peak_search) {
    if (pyglue::compare(peak_search, py::str("L1"), Py_EQ))
        return tf.attr("reduce_sum")(W3_desc, py::arg("axis") = 0);
    if (pyglue::compare(peak_search, py::str("L2"), Py_EQ))
        return tf.attr("reduce_sum")(tf.attr("math").attr("square")(W3_desc), py::arg("axis") = 0);
    return tf.attr("reduce_max")(W3_desc, py::arg("axis") = 0);
}

// From the channels-last magnitudes `p.abs_W2` to the mask in the same layout, pad
// channels cut off.
py::object block_mask(const py::object& tf, const Prepared& p, const Knobs& knobs,
                      const py::object& sparsity) {
    py::object float32 = tf.attr("float32");
    py::object int32 = tf.attr("int32");
    const py::object& block_size = knobs.block_size;
    const py::object& mac_group = knobs.mac_group;

    // Pad channels: zero input channels that fill the last word group of every kernel
    // position. The zeros take the magnitudes' dtype, so that a float64 or float16 kernel
    // is padded as a float32 one is.
    py::object abs_W3 = p.abs_W2;
    py::object block_size2 = block_size * mac_group;
    py::object pad_num = block_size2 - pyglue::mod(p.ich_size, block_size2);
    bool padded = pyglue::compare(pad_num, block_size2, Py_NE);
    if (padded) {
        py::object pad = tf.attr("zeros")(pylist({p.och_size, p.k1_size, p.k2_size, pad_num}),
                                          py::arg("dtype") = p.abs_W2.attr("dtype"));
        abs_W3 = tf.attr("concat")(py::make_tuple(abs_W3, pad), py::arg("axis") = 3);
    }

    // Words, each sorted on its own. They are sorted from largest to smallest (one top_k
    // pass instead of a sort's negate, top_k, negate); sort position j of the ascending
    // order is index block_size - 1 - j here, so the norms below come out mirrored and
    // every count and threshold derived from them is the same.
    abs_W3 = tf.attr("reshape")(abs_W3, pylist({p.och_size, py::int_(-1), block_size}));
    py::object W3_desc = tf.attr("math").attr("top_k")(abs_W3, py::arg("k") = quenfold::dim(abs_W3, 2),
                                                       py::arg("sorted") = true)[py::int_(0)];

    // Norms over output channels, per word position and sort position.
    py::object norm = word_norm(tf, W3_desc, knobs.peak_search);

    // Folded norms: the words of each group added sort position by sort position.
    py::object norm_fold =
        tf.attr("reduce_sum")(tf.attr("reshape")(norm, pylist({py::int_(-1), mac_group, block_size})), 1);
    py::object norm_sort = tf.attr("sort")(tf.attr("reshape")(norm_fold, pylist({py::int_(-1)})));

    // Keep counts: the folded norms that reach the threshold survive. A plain-number
    // count becomes float32 in tf.minimum before the cast truncates it.
    py::object num_prune =
        (pyglue::mod(pad_num, block_size2) + p.ich_size * sparsity) * p.k1_size * p.k2_size / mac_group;
    py::object idx_prune = tf.attr("minimum")(num_prune, quenfold::dim(norm_sort, 0) - py::int_(1));
    py::object norm_threshold =
        tf.attr("maximum")(norm_sort[tf.attr("cast")(idx_prune, py::arg("dtype") = int32)], py::float_(1e-10));
    py::object norm_fold_mask = pyglue::rich_compare(norm_fold, norm_threshold, Py_GE);
    py::object norm_fold_peak = tf.attr("math").attr("count_nonzero")(norm_fold_mask, py::arg("axis") = 1,
                                                                     py::arg("dtype") = float32);

    // Keep count of every word position, each group's count repeated for its words.
    py::object norm_peak = tf.attr("reshape")(
        tf.attr("zeros")(py::make_tuple(quenfold::dim(norm_fold, 0), mac_group)) +
            tf.attr("expand_dims")(norm_fold_peak, py::int_(-1)),
        pylist({py::int_(-1)}));

    // Word thresholds: a word that keeps c of its sort positions is cut at its (c + 1)-th
    // largest magnitude in every output channel, at 0 when it keeps all of them. All word
    // positions are read by one gather from the flattened sorted words.
    py::object keep = tf.attr("cast")(norm_peak, py::arg("dtype") = int32);
    py::object word_positions = quenfold::dim(W3_desc, 1);
    py::object width = quenfold::dim(W3_desc, 2);
    py::object flat_index = tf.attr("range")(word_positions) * width +
                            tf.attr("minimum")(keep, width - py::int_(1));
    py::object picked = tf.attr("gather")(tf.attr("reshape")(W3_desc, pylist({p.och_size, py::int_(-1)})),
                                          flat_index, py::arg("axis") = 1);
    py::object threshold =
        tf.attr("where")(pyglue::rich_compare(keep, width, Py_LT), picked, tf.attr("zeros_like")(picked));

    // Mask: an entry survives when it is strictly greater than its word threshold.
    py::object mask = tf.attr("cast")(
        pyglue::rich_compare(abs_W3, tf.attr("expand_dims")(threshold, py::int_(-1)), Py_GT),
        py::arg("dtype") = float32);
    mask = tf.attr("reshape")(mask, pylist({p.och_size, p.k1_size, p.k2_size, py::int_(-1)}));
    if (padded)
        mask = mask[py::make_tuple(py::slice(), py::slice(), py::slice(),
                                   py::slice(py::none(), p.ich_size, py::none()))];
    return mask;
}

// The channels-last block mask back in the kernel layout.
py::object kernel_layout(const py::object& tf, const Prepared& p, const py::object& mask) {
    if (p.is_fc)
        return tf.attr("transpose")(tf.attr("reshape")(mask, pylist({p.och_size, p.ich_size})),
                                    pylist({py::int_(1), py::int_(0)}));
    return tf.attr("transpose")(mask, pylist({py::int_(1), py::int_(2), py::int_(3), py::int_(0)}));
}

// The threshold the block path reports: the k-th largest magnitude, k what plain
// magnitude pruning at this sparsity would keep (halves round to even, at least 1).
py::object reported_threshold(const py::object& tf, const Prepared& p, const py::object& sparsity) {
    py::object dtypes = tf.attr("dtypes");
    py::object size = tf.attr("size")(p.abs_weights);
    py::object k = dtypes.attr("cast")(
        tf.attr("math").attr("maximum")(
            tf.attr("math").attr("round")(dtypes.attr("cast")(size, tf.attr("float32")) * (py::int_(1) - sparsity)),
            py::int_(1)),
        tf.attr("int32"));
    return kth_largest(tf, tf.attr("reshape")(p.abs_weights, pylist({py::int_(-1)})), k);
}

// ---- Inside the "pruning_ops" name scope ----

py::tuple scoped_update(const py::object& tf, const py::object& weights, const py::object& sparsity,
                        const Knobs& knobs) {
    Prepared p = prepare(tf, weights);
    if (pyglue::compare(knobs.block_size, py::int_(0), Py_EQ)) return elementwise_mask(tf, p, sparsity);

    p.abs_W2 = channels_last(tf, p);
    py::object mask = kernel_layout(tf, p, block_mask(tf, p, knobs, sparsity));
    py::object current_threshold = reported_threshold(tf, p, sparsity);
    return py::make_tuple(current_threshold, mask);
}

// kvq_update_mask(pruning_schedule, step_fn, weights): the schedule and the knobs are
// read before the name scope, everything TensorFlow does inside it.
py::object kvq_update_mask(const pyglue::Namespace& ns, const py::object& pruning_schedule,
                           const py::object& step_fn, const py::object& weights) {
    py::object sparsity = pruning_schedule(step_fn())[py::int_(1)];

    py::object SieveKnobs = pyglue::import_from_package(ns, "sieveknobs", "SieveKnobs");
    py::object pr_prm = SieveKnobs.attr("get_instance")();
    Knobs knobs;
    knobs.block_size = pr_prm.attr("get_block_size")();
    knobs.mac_group = pr_prm.attr("get_mac_group")();
    knobs.peak_search = pr_prm.attr("get_peak_search")();

    py::object tf = ns["tf"];
    return pyglue::with(tf.attr("name_scope")("pruning_ops"),
                       [&]() -> py::object { return scoped_update(tf, weights, sparsity, knobs); });
}

}  // namespace

PYGLUE_MODULE(sievecore, m) {
    m.doc() = kModuleDoc;
    pyglue::Namespace ns(m);
    ns.bind("tf", py::module_::import("tensorflow"));

    pyglue::def(m,
        "kvq_update_mask",
        [ns](py::object pruning_schedule, py::object step_fn, py::object weights) {
            return kvq_update_mask(ns, pruning_schedule, step_fn, weights);
        },
        py::arg("pruning_schedule"), py::arg("step_fn"), py::arg("weights"), kUpdateMaskDoc);
}
