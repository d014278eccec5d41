// get_mask_map and align_ich_num: how a mask looks in words of `block_size` consecutive
// input channels, summarised in two printed lines.
#include "sievemask.hpp"

namespace sievemask {

using namespace pybind11::literals;

bool own_align_ich_num(const pyglue::Namespace& ns) {
    py::object bound = ns.get("align_ich_num");
    return bound && pyglue::is_(bound, ns.get("_own_align_ich_num"));
}

py::object align_ich_num(const pyglue::Namespace& ns, const py::object& mask,
                         const py::object& block_size, const py::object& pad_num) {
    if (!pyglue::compare(pad_num, block_size, Py_NE)) return mask;
    py::object torch = ns["torch"];
    py::object pad = torch.attr("zeros")(dims(mask, 0, 3) + py::make_tuple(pad_num),
                                         "device"_a = mask.attr("device"));
    return torch.attr("cat")(py::make_tuple(mask, pad), "dim"_a = 3);
}

py::object get_mask_map(const pyglue::Namespace& ns, const py::object& mask,
                        const py::object& block_size) {
    py::object torch = ns["torch"];
    py::object word_map, kept, mask_nonzero;
    if (auto native = native_word_map(ns, mask, block_size)) {
        word_map = native->word_map;
        kept = native->kept;
        mask_nonzero = native->nonzero;
    } else {
        py::object mask1 = mask;
        if (pyglue::compare(mask.attr("ndim"), py::int_(2), Py_EQ)) {
            py::object shape = mask.attr("shape");
            mask1 = mask.attr("reshape")(shape[py::int_(0)], shape[py::int_(1)], 1, 1);
        }
        mask1 = mask1.attr("permute")(0, 2, 3, 1);
        // A word longer than the input channels holds all of them at its kernel position,
        // and pad channels never count: with the module's own align_ich_num, which nobody
        // observes, the words are cut at the channels instead of allocating the pads (a
        // block size far beyond them would need memory for all of them). Empty masks keep
        // their errors, which name the block size.
        py::object words = block_size;
        py::object ich = quenfold::dim(mask1, 3);
        if (PyLong_CheckExact(block_size.ptr()) && pyglue::compare(block_size, ich, Py_GT) &&
            pyglue::compare(mask.attr("numel")(), py::int_(0), Py_GT) && own_align_ich_num(ns))
            words = ich;
        py::object pad_num = words - pyglue::mod(ich, words);
        mask1 = ns["align_ich_num"](mask1, words, pad_num);
        mask1 = mask1.attr("reshape")(mask1.attr("shape")[py::int_(0)], -1, words);
        py::object mask1_sum = torch.attr("count_nonzero")(mask1, "axis"_a = 2);
        py::object mask1_count = torch.attr("max")(mask1_sum, "axis"_a = 0);
        word_map = mask1_count.attr("values");
        kept = word_map.attr("sum")().attr("item")();
    }

    // Words kept, charging every word position with its fullest output channel.
    py::object numel = mask.attr("numel")();
    py::object och = mask.attr("shape")[py::int_(0)];
    py::object percent = kept / numel * och * py::int_(100);
    py::object per_channel = pyglue::to_int(numel / och);
    ns["print"](py::str("Non-zero weight word: {:.2f}%, ({} / {})").attr("format")(percent, kept, per_channel));

    py::object mask_size = py::int_(py::len(mask.attr("reshape")(-1)));
    if (!mask_nonzero) mask_nonzero = torch.attr("count_nonzero")(mask);
    py::object mask_zero = mask_size - mask_nonzero;
    ns["print"](py::str("Zero weight element: {:.2f}%,({} / {})")
                    .attr("format")(mask_zero / mask_size * py::int_(100), mask_zero, mask_size));
    return word_map;
}

}  // namespace sievemask
