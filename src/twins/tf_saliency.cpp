// TensorFlow's side of the saliency steps.  The images are channels first
// here as on PyTorch; TensorFlow's tensors are immutable, so every update
// makes a new tensor, and its image operations want channels last, so the
// blur and the resize transpose around them.
#include "twins/tf_policy.hpp"

#include <cmath>

namespace twins {

namespace {

// Channels first to channels last and back.
py::list to_last() { return py::list(py::make_tuple(0, 2, 3, 1)); }
py::list to_first() { return py::list(py::make_tuple(0, 3, 1, 2)); }

}  // namespace

py::object Tf::identity_transform() const { return tf().attr("identity"); }

py::object Tf::as_image(py::handle x, py::handle) const {
    py::object tf = this->tf();
    return tf.attr("convert_to_tensor")(x, "dtype"_a = tf.attr("float32"));
}

void Tf::prepare_model(py::handle model, py::handle) const { model.attr("trainable") = py::bool_(false); }

// Any callable serves; tf.image.resize judges its own methods.
void Tf::check_model(py::handle) const {}
void Tf::check_enlarge_mode(py::handle) const {}

py::object Tf::no_grad() const { return py::none(); }

// tf.math.reduce_variance is the population variance.
bool Tf::sample_variance() const { return false; }

// tf.gather in place of indexing with a nested list, which TensorFlow
// refuses.
py::object Tf::take_classes(py::handle logits, py::handle class_ix) const {
    py::object tf = this->tf();
    return tf.attr("gather")(logits, tf.attr("stack")(class_ix), "axis"_a = 1);
}

py::object Tf::zeros(py::tuple shape, py::handle) const {
    py::object tf = this->tf();
    return tf.attr("zeros")(shape, "dtype"_a = tf.attr("float32"));
}

// The same kernel and border as torchvision's gaussian_blur: sigma
// 0.3 * ((k - 1) / 2 - 1) + 0.8, reflected borders, each channel on its own.
py::object Tf::blur(py::handle x, long k, py::handle) const {
    py::object tf = this->tf();
    const double sigma = 0.3 * ((k - 1) * 0.5 - 1) + 0.8;
    std::vector<double> line(k);
    double total = 0;
    for (long i = 0; i < k; ++i) {
        const double t = (-(k - 1) * 0.5 + i) / sigma;
        line[i] = std::exp(-0.5 * t * t);
        total += line[i];
    }
    const long channels = py::int_(x.attr("shape")[py::int_(1)]).cast<long>();
    py::list kernel;  // (k, k, channels, 1)
    for (long r = 0; r < k; ++r) {
        py::list row;
        for (long c = 0; c < k; ++c) {
            py::list per_channel;
            for (long ch = 0; ch < channels; ++ch) per_channel.append(py::make_tuple(line[r] * line[c] / total / total));
            row.append(per_channel);
        }
        kernel.append(row);
    }
    py::object filter = tf.attr("constant")(kernel, "dtype"_a = tf.attr("float32"));
    const long half = k / 2;
    py::object last = tf.attr("transpose")(x, to_last());
    py::list pads;
    pads.append(py::make_tuple(0, 0));
    pads.append(py::make_tuple(half, half));
    pads.append(py::make_tuple(half, half));
    pads.append(py::make_tuple(0, 0));
    py::object padded = tf.attr("pad")(last, pads, "mode"_a = "REFLECT");
    py::object blurred = tf.attr("nn").attr("depthwise_conv2d")(padded, filter, py::make_tuple(1, 1, 1, 1), "VALID");
    return tf.attr("transpose")(blurred, to_first());
}

py::object Tf::noise(py::handle x, py::handle) const {
    py::object tf = this->tf();
    return tf.attr("random").attr("uniform")(tf.attr("shape")(x), "dtype"_a = tf.attr("float32"));
}

py::object Tf::fade(py::handle x, py::handle) const { return tf().attr("zeros_like")(x); }

py::object Tf::amin(py::handle x, py::handle axes) const { return tf().attr("reduce_min")(x, "axis"_a = axes); }
py::object Tf::amax(py::handle x, py::handle axes) const { return tf().attr("reduce_max")(x, "axis"_a = axes); }
py::object Tf::relu(py::handle x) const { return tf().attr("nn").attr("relu")(x); }
py::object Tf::reshape(py::handle x, py::tuple shape) const { return tf().attr("reshape")(x, py::list(shape)); }

py::object Tf::as_int32(py::handle x) const {
    py::object tf = this->tf();
    return tf.attr("cast")(x, tf.attr("int32"));
}

// TensorFlow multiplies only tensors of one type.
py::object Tf::as_float(py::handle x) const {
    py::object tf = this->tf();
    return tf.attr("cast")(x, tf.attr("float32"));
}

py::object Tf::sum_all(py::handle x) const { return tf().attr("reduce_sum")(x); }

// tf.image.resize works on the middle two axes of a channels-last batch;
// its pixel centres sit at half-pixel offsets.  The masks have a single
// plane each, so a reshape moves it to the end and back.
py::object Tf::enlarge(py::handle mask, long h, long w, py::handle mode) const {
    py::object tf = this->tf();
    py::object shape = mask.attr("shape");  // static: plain integers, no slicing ops
    py::object k = shape[py::int_(0)], n_y = shape[py::int_(2)], n_x = shape[py::int_(3)];
    py::object last = tf.attr("reshape")(mask, py::make_tuple(k, n_y, n_x, 1));
    py::object big = tf.attr("image").attr("resize")(last, py::make_tuple(h, w), "method"_a = mode);
    return tf.attr("reshape")(big, py::make_tuple(k, 1, h, w));
}

// An eager TensorFlow operation costs about as much as copying a small image,
// so the columns are selected once per column of windows and each window
// takes one selection of rows from that band.  Both call the raw op itself,
// without tf.where's layers of dispatch, which cost as much again on a small
// image.
py::object Tf::column_band(py::handle x, py::handle substrate, py::handle cols) const {
    return tf().attr("raw_ops").attr("SelectV2")("condition"_a = cols, "t"_a = substrate, "e"_a = x);
}

py::object Tf::paste(py::handle x, py::handle band, py::handle rows, py::handle) const {
    return tf().attr("raw_ops").attr("SelectV2")("condition"_a = rows, "t"_a = band, "e"_a = x);
}

py::list Tf::split_host(py::handle array, py::handle) const {
    py::object tf = this->tf();
    return py::list(tf.attr("unstack")(tf.attr("convert_to_tensor")(array)));
}

// tf.math.reduce_variance is the population variance.
py::object Tf::var_along(py::handle x, int axis) const {
    return tf().attr("math").attr("reduce_variance")(x, "axis"_a = axis);
}

py::object Tf::maximum(py::handle a, py::handle b) const { return tf().attr("maximum")(a, b); }
py::object Tf::take(py::handle x, py::handle index, int axis) const { return tf().attr("gather")(x, index, "axis"_a = axis); }
py::object Tf::einsum(const char *spec, py::tuple operands) const { return tf().attr("einsum")(spec, *operands); }

void Tf::accumulate(py::object &acc, py::handle x) const { acc = acc + py::reinterpret_borrow<py::object>(x); }

py::object Tf::set_item(py::handle stack, long i, py::handle item) const {
    py::object tf = this->tf();
    py::list index;
    index.append(py::make_tuple(i));
    py::list items;
    items.append(item);
    return tf.attr("tensor_scatter_nd_update")(stack, index, tf.attr("stack")(items));
}

py::object Tf::one_plus_prod(py::handle x) const {
    return tf().attr("math").attr("reduce_prod")(py::reinterpret_borrow<py::object>(x) + py::int_(1), "axis"_a = 0);
}

py::object Tf::tile_items(py::handle x, long times) const {
    return tf().attr("tile")(x, py::list(py::make_tuple(times, 1, 1, 1)));
}

py::object Tf::concat(py::list items, int axis) const { return tf().attr("concat")(items, "axis"_a = axis); }
py::object Tf::host(py::handle x) const { return x.attr("numpy")(); }
py::object Tf::result(py::handle x) const { return x.attr("numpy")(); }
py::object Tf::at_least(py::handle x, py::handle floor) const { return tf().attr("maximum")(x, floor); }

}  // namespace twins
