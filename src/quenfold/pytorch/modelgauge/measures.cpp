// The per-layer measures: multiply-accumulate counts of one sample and the zero fraction
// of a layer's mask or weight. Counts are Python integers, so they never overflow.
#include "modelgauge.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace modelgauge {

namespace {

// `t.count_nonzero().item()`. Counting the zeros of every weight is the largest cost of an
// analysis beside the forward pass itself. torch's reduction costs several plain passes
// over memory per thread it may use; one plain pass costs the same whatever the threads.
// So with fewer than four intra-op threads, a dense, contiguous float32 CPU tensor (what
// weights and PyTorch's pruning masks are) is counted here, reading its memory once. The
// count is the same (NaN counts as non-zero, -0.0 as zero); any other tensor, or any other
// object, goes to its own count_nonzero.
py::object count_nonzero(const Namespace& ns, py::handle t) {
    py::object torch = ns["torch"];
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(t.ptr()));
    const bool plain = type.is(torch.attr("Tensor")) || type.is(torch.attr("nn").attr("Parameter"));
    if (plain && py::int_(torch.attr("get_num_threads")()).cast<long long>() < 4 &&
        t.attr("layout").is(torch.attr("strided")) &&
        t.attr("dtype").is(torch.attr("float32")) &&
        py::object(t.attr("device").attr("type")).equal(py::str("cpu")) &&
        pyglue::truthy(t.attr("is_contiguous")())) {
        py::object address = pyglue::steal_or_throw(PyNumber_Index(t.attr("data_ptr")().ptr()));
        const void* data = PyLong_AsVoidPtr(address.ptr());
        if (data == nullptr && PyErr_Occurred()) throw py::error_already_set();
        const long long n = py::int_(t.attr("numel")()).cast<long long>();
        const long long offset = py::int_(t.attr("storage_offset")()).cast<long long>();
        const long long bytes =
            py::int_(t.attr("untyped_storage")().attr("nbytes")()).cast<long long>();
        // Only memory the storage really holds is read (a storage can be shrunk under a
        // tensor that keeps its shape).
        if ((data != nullptr && bytes >= (offset + n) * static_cast<long long>(sizeof(float))) ||
            n == 0) {
            const float* values = static_cast<const float*>(data);
            long long nonzero = 0;
            // 32-bit counts over blocks, so that the compiler can vectorise the loop.
            constexpr long long kBlock = 1LL << 30;
            for (long long start = 0; start < n; start += kBlock) {
                const long long end = std::min(n, start + kBlock);
                std::uint32_t block_count = 0;
                for (long long i = start; i < end; ++i) block_count += values[i] != 0.0f;
                nonzero += block_count;
            }
            return py::int_(nonzero);
        }
    }
    return t.attr("count_nonzero")().attr("item")();
}

py::object nn_type(const Namespace& ns, const char* name) {
    return ns["torch"].attr("nn").attr(name);
}

// `assert len(inp.size()) == 4 and len(inp.size()) == len(out.size())`
void assert_four_dims(py::handle inp, py::handle out) {
    pyglue::assert_that([&] {
        if (py::len(inp.attr("size")()) != 4) return false;
        return py::len(inp.attr("size")()) == py::len(out.attr("size")());
    });
}

// sizes()[1:] of a tensor
py::object tail_sizes(py::handle tensor) {
    return tensor.attr("size")()[py::slice(1, std::nullopt, std::nullopt)];
}

// k_h * k_w * (in_c // groups) * plane_h * plane_w * (out_c // groups) * groups, grouped
// as kernel_mul, kernel_mul_group, total_mul.
py::object convolution_count(const std::vector<py::object>& kernel, py::handle groups, py::handle in_c,
                             py::handle plane_h, py::handle plane_w, py::handle out_c) {
    py::object kernel_mul = kernel[0] * kernel[1] * pyglue::floordiv(in_c, groups);
    py::object kernel_mul_group =
        kernel_mul * py::reinterpret_borrow<py::object>(plane_h) *
        py::reinterpret_borrow<py::object>(plane_w) * pyglue::floordiv(out_c, groups);
    return kernel_mul_group * groups;
}

const char* const kConv2dDoc = "Counts the multiplications of one sample in a Conv2d layer.";
const char* const kConvTranspose2dDoc =
    "Counts the multiplications of one sample in a ConvTranspose2d layer.";
const char* const kLinearDoc = "Counts the multiplications of one sample in a Linear layer.";
const char* const kMacDoc =
    "Counts the multiply-accumulate operations of one sample in `module`: Conv2d,\n"
    "    ConvTranspose2d and Linear layers are counted, any other module counts 0.";
const char* const kSparsityDoc =
    "The fraction of zero entries of the layer's `weight_mask`, or of its `weight` when\n"
    "    it carries no mask.";

// ---- The module's measure functions, by the names the module gives them ----

py::object calc_sparsity(const Namespace& ns, py::object module) {
    pyglue::assert_that([&] {
        return pyglue::isinstance(module, nn_type(ns, "Conv2d")) ||
               pyglue::isinstance(module, nn_type(ns, "Linear"));
    });
    py::object t =
        py::hasattr(module, "weight_mask") ? module.attr("weight_mask") : module.attr("weight");
    py::object nonzero = count_nonzero(ns, t);
    py::object total = t.attr("nelement")();
    return py::float_(1.0) - nonzero / total;
}

py::object compute_conv2d_mac(const Namespace& ns, py::object module, py::object inp,
                              py::object out) {
    pyglue::assert_that([&] { return pyglue::isinstance(module, nn_type(ns, "Conv2d")); });
    assert_four_dims(inp, out);
    py::object in_c = inp.attr("size")()[py::int_(1)];
    auto kernel = unpack(module.attr("kernel_size"), 2);
    auto out_sizes = unpack(tail_sizes(out), 3);
    py::object groups = module.attr("groups");
    return convolution_count(kernel, groups, in_c, out_sizes[1], out_sizes[2], out_sizes[0]);
}

py::object compute_convtranspose2d_mac(const Namespace& ns, py::object module, py::object inp,
                                       py::object out) {
    pyglue::assert_that(
        [&] { return pyglue::isinstance(module, nn_type(ns, "ConvTranspose2d")); });
    assert_four_dims(inp, out);
    auto in_sizes = unpack(tail_sizes(inp), 3);
    auto kernel = unpack(module.attr("kernel_size"), 2);
    auto out_sizes = unpack(tail_sizes(out), 3);
    py::object groups = module.attr("groups");
    // Every input element meets the whole kernel window: the input plane counts.
    return convolution_count(kernel, groups, in_sizes[0], in_sizes[1], in_sizes[2], out_sizes[0]);
}

py::object compute_linear_mac(const Namespace& ns, py::object module, py::object inp,
                              py::object out) {
    pyglue::assert_that([&] { return pyglue::isinstance(module, nn_type(ns, "Linear")); });
    pyglue::assert_that(
        [&] { return py::len(inp.attr("size")()) > 0 && py::len(out.attr("size")()) > 0; });
    py::object num_in_features = inp.attr("size")()[py::int_(-1)];
    py::object num_out_features = out.attr("size")()[py::int_(-1)];
    return num_out_features * num_in_features;
}

// The per-type functions are looked up in the module at each call, so that rebinding one
// takes effect; unless rebound they are compute_conv2d_mac(), compute_convtranspose2d_mac()
// and compute_linear_mac() above.
py::object compute_mac(const Namespace& ns, py::object module, py::object inp, py::object out) {
    if (pyglue::isinstance(module, nn_type(ns, "Conv2d")))
        return ns["compute_conv2d_mac"](module, inp, out);
    if (pyglue::isinstance(module, nn_type(ns, "ConvTranspose2d")))
        return ns["compute_convtranspose2d_mac"](module, inp, out);
    if (pyglue::isinstance(module, nn_type(ns, "Linear")))
        return ns["compute_linear_mac"](module, inp, out);
    return py::int_(0);
}

}  // namespace

void define_measures(py::module_& m, const Namespace& ns) {
    auto layer_measure = [&](const char* name, const char* doc,
                             py::object (*measure)(const Namespace&, py::object, py::object,
                                                   py::object)) {
        pyglue::def(m, name,
                    [ns, measure](py::object module, py::object inp, py::object out) {
                        return measure(ns, std::move(module), std::move(inp), std::move(out));
                    },
                    py::arg("module"), py::arg("inp"), py::arg("out"), doc);
    };
    pyglue::def(m, "calc_sparsity",
                [ns](py::object module) { return calc_sparsity(ns, std::move(module)); },
                py::arg("module"), kSparsityDoc);
    layer_measure("compute_conv2d_mac", kConv2dDoc, &compute_conv2d_mac);
    layer_measure("compute_convtranspose2d_mac", kConvTranspose2dDoc, &compute_convtranspose2d_mac);
    layer_measure("compute_linear_mac", kLinearDoc, &compute_linear_mac);
    layer_measure("compute_mac", kMacDoc, &compute_mac);
}

}  // namespace modelgauge
