// tavrin.tftransforms: what a TensorFlow run applies to its input batch
// (channels last) before the classifier sees it, and the per-item scaling
// that the TensorFlow objectives and saliency import.
//
// The module's namespace is exactly tf, np and its eleven functions: a star
// import carries all of them, so nothing else may be public here.
#include "core/core.hpp"
#include "twins/compose.hpp"

namespace {

py::object at(py::handle seq, int i) { return seq[py::int_(i)]; }

// A channels-last batch's alpha plane x[:, :, :, -1:] and colour planes x[:, :, :, :-1].
py::object alpha_plane(py::handle x) {
    return x[core::idx(core::all(), core::all(), core::all(), core::sl(py::int_(-1), core::none()))];
}
py::object colour_planes(py::handle x) {
    return x[core::idx(core::all(), core::all(), core::all(), core::sl(core::none(), py::int_(-1)))];
}

// One noise image for a whole batch: 1 x H x W x (C - 1), the colour planes' shape.
py::list background_shape(py::handle x) {
    py::object shape = x.attr("shape");
    py::list out;
    out.append(py::int_(1));
    out.append(at(shape, 1));
    out.append(at(shape, 2));
    out.append(at(shape, 3) - py::int_(1));
    return out;
}

// ---------------------------------------------------- transform lists

// One augmentation level: the settings random_transform gets for it.
struct Level {
    const char *name;
    int degrees;
    double translate;  // the same fraction of height and width
    double scale_low, scale_high;
};

// "best" is not a step beyond "xl": it keeps its angle, shifts further and
// rescales only as much as "l".
constexpr Level kLevels[] = {
    {"s", 5, 0.05, 0.95, 1.05},
    {"m", 10, 0.05, 0.9, 1.1},
    {"l", 20, 0.1, 0.8, 1.2},
    {"xl", 30, 0.2, 0.7, 1.3},
    {"best", 30, 0.5, 0.8, 1.2},
};

// get_transforms(transf, preprocessing, alpha=True): the compositor (when the
// input carries alpha), then the preprocessing, then the level's augmentation.
// Only an exact list is spread out; a tuple or list subclass stays one
// element.  Each level is its own test, so an unknown name adds nothing.
py::object get_transforms(core::Call &c) {
    py::object transf = c["transf"], preprocessing = c["preprocessing"];
    py::list transforms;
    if (Py_TYPE(preprocessing.ptr()) == &PyList_Type) {
        for (auto t : preprocessing) transforms.append(t);
    } else if (!preprocessing.is_none()) {
        transforms.append(preprocessing);
    }
    if (core::truth(c["alpha"])) {
        py::list with_alpha;
        with_alpha.append(c.global("add_alpha")());
        for (auto t : transforms) with_alpha.append(t);
        transforms = with_alpha;
    }
    for (const Level &level : kLevels) {
        if (!core::equals(transf, level.name)) continue;
        transforms.append(c.global("random_transform")(
            "degrees"_a = level.degrees, "translate"_a = py::make_tuple(level.translate, level.translate),
            "scale"_a = py::make_tuple(level.scale_low, level.scale_high)));
    }
    return transforms;
}

// random_transform(degrees=30, translate=(0.2, 0.2), scale=(0.7, 1.3)):
// inner(x) rescales the batch's intensity, shifts it and rotates it.  One
// angle bound and one intensity factor are drawn per call, from NumPy's
// global generator (angle first), and serve the whole batch; the layers are
// built afresh at each call and make their own draws.  The settings are not
// examined until then, so degrees <= 0 fails in the draw at call time.
py::object random_transform(core::Call &c) {
    py::object degrees = c["degrees"], translate = c["translate"], scale = c["scale"];
    return core::closure(c, "inner", "x", [degrees, translate, scale](core::Call &ic) {
        py::object np = ic.global("np"), tf = ic.global("tf");
        py::object x = ic["x"];
        py::object angle = np.attr("random").attr("randint")(-degrees, degrees);
        py::object factor = angle / py::int_(360);  // a fraction of a full turn
        py::object low = at(scale, 0);
        py::object draw = np.attr("random").attr("rand")();
        py::object scaling = low + draw * (at(scale, 1) - at(scale, 0));
        py::object layers = tf.attr("keras").attr("layers");
        x = layers.attr("Rescaling")("scale"_a = scaling)(x);
        x = layers.attr("RandomTranslation")("height_factor"_a = at(translate, 0),
                                             "width_factor"_a = at(translate, 1))(x);
        return layers.attr("RandomRotation")("factor"_a = ic.global("abs")(factor))(x);
    });
}

// ----------------------------------------------------- alpha compositing

// add_alpha(sigmoid=False): inner(x) blends the colour planes over noise by
// the last (alpha) plane, mapped into 0..1 by tf.sigmoid or by clipping.  One
// background serves the whole batch; it reaches up to the batch's largest
// value, alpha plane included, so it is as bright as anything in the input.
py::object add_alpha(core::Call &c) {
    py::object use_sigmoid = c["sigmoid"];
    return core::closure(c, "inner", "x", [use_sigmoid](core::Call &ic) {
        py::object tf = ic.global("tf");
        py::object x = ic["x"];
        py::list bgd_shape = background_shape(x);
        py::object noise = tf.attr("random").attr("uniform")(bgd_shape, "dtype"_a = x.attr("dtype"));
        py::object bgd = noise * tf.attr("reduce_max")(x);
        py::object alpha = alpha_plane(x);
        alpha = core::truth(use_sigmoid) ? tf.attr("sigmoid")(alpha) : tf.attr("clip_by_value")(alpha, 0, 1);
        py::object input = colour_planes(x);
        return input * alpha + bgd * (py::int_(1) - alpha);
    });
}

// add_alpha_np(x): the default compositor's blend on a NumPy batch, alpha
// clipped into 0..1 as add_alpha() does, so this shows what the classifier saw
// (up to the noise).  The background comes from NumPy's global generator.
py::object add_alpha_np(core::Call &c) {
    py::object np = c.global("np");
    py::object x = c["x"];
    py::list bgd_shape = background_shape(x);
    py::object bgd = np.attr("random").attr("uniform")(0, np.attr("max")(x), bgd_shape).attr("astype")(x.attr("dtype"));
    py::object alpha = alpha_plane(x);
    alpha = np.attr("clip")(alpha, 0, 1);
    py::object input = colour_planes(x);
    return input * alpha + bgd * (py::int_(1) - alpha);
}

// ------------------------------------------ masks and channel normalisation

// get_mask(dims): a square mask as wide as the largest size, 0 on the border
// and 1 in the middle: the outer product of a tent with itself, scaled.
py::object get_mask(core::Call &c) {
    py::object tf = c.global("tf");
    py::object dim = c.global("max")(c["dims"]);
    py::object r = tf.attr("range")(dim, "dtype"_a = tf.attr("float32"));
    py::object mirrored = tf.attr("reverse")(r, "axis"_a = py::make_tuple(-1));
    py::object mask1d = (dim - py::int_(1)) - tf.attr("abs")(r - mirrored);
    py::object mask = tf.attr("linalg").attr("matmul")(tf.attr("expand_dims")(mask1d, -1),
                                                      tf.attr("expand_dims")(mask1d, 0));
    return c.global("normalise")(mask);
}

// img_normalise(mean=..., std=...): inner(x) is (x - mean) / std over the last
// axis; the defaults are ImageNet's channel statistics for values in 0..1.
py::object img_normalise(core::Call &c) {
    py::object mean = c["mean"], std = c["std"];
    return core::closure(c, "inner", "x", [mean, std](core::Call &ic) {
        return (ic["x"] - mean) / std;
    });
}

// ------------------------------------------------ composition and scaling

// normalise(x): min-max scaled over all values together.  No epsilon: a
// constant tensor divides zero by zero and comes back NaN.
py::object normalise(core::Call &c) {
    py::object tf = c.global("tf");
    py::object x = c["x"];
    py::object x_min = tf.attr("reduce_min")(x);
    py::object x_max = tf.attr("reduce_max")(x);
    return (x - x_min) / (x_max - x_min);
}

// What normalise_each's mapping is written against, as the module loaded
// them: TensorFlow's map_fn and the module's own normalise.
PyObject *loaded_map_fn = nullptr;
PyObject *loaded_normalise = nullptr;

// Whether the mapping below can be computed for all items at once without
// anyone telling the difference: map_fn and normalise are the ones loaded,
// the call runs eagerly (where the mapping's truth test works), and x is a
// floating tensor of known, non-empty shape whose items have an axis.
bool all_at_once(const core::Call &c, py::handle tf, py::handle x) {
    if (c.global("normalise").ptr() != loaded_normalise) return false;
    if (py::object(tf.attr("map_fn")).ptr() != loaded_map_fn) return false;
    if (!core::truth(tf.attr("executing_eagerly")()) || !core::truth(tf.attr("is_tensor")(x))) return false;
    if (!core::truth(x.attr("dtype").attr("is_floating"))) return false;
    py::object shape = x.attr("shape");
    if (shape.attr("rank").is_none() || py::len(shape) < 2) return false;
    for (py::handle d : shape)
        if (d.is_none() || d.cast<long>() == 0) return false;
    return true;
}

// normalise_each(x): each item along the first axis min-max scaled on its
// own; a constant item comes back unchanged rather than NaN.  The constancy
// test is an eager truth value, so the mapping runs eagerly only.  Where
// all_at_once holds, one reduction over the item axes gives every item's
// extremes and the same arithmetic as normalise scales the varying items;
// a constant item divides by 1 in the branch it does not take, which keeps
// its gradient finite.
py::object normalise_each(core::Call &c) {
    py::object tf = c.global("tf");
    py::object x = c["x"];
    if (all_at_once(c, tf, x)) {
        py::list axes;
        for (size_t i = 1; i < py::len(x.attr("shape")); ++i) axes.append(i);
        py::object x_min = tf.attr("reduce_min")(x, "axis"_a = axes, "keepdims"_a = true);
        py::object x_max = tf.attr("reduce_max")(x, "axis"_a = axes, "keepdims"_a = true);
        py::object varies = core::ne(x_max, x_min);
        py::object span = tf.attr("where")(varies, x_max - x_min, tf.attr("ones_like")(x_max));
        return tf.attr("where")(varies, (x - x_min) / span, x);
    }
    py::object per_item = core::closure(c, "<lambda>", "n", [](core::Call &ic) -> py::object {
        py::object tf = ic.global("tf");
        py::object n = ic["n"];
        py::object varies = core::ne(tf.attr("math").attr("reduce_max")(n), tf.attr("math").attr("reduce_min")(n));
        if (core::truth(varies)) return ic.global("normalise")(n);
        return n;
    });
    return tf.attr("map_fn")(per_item, x);
}

// ------------------------------------------------------------- logistics

// sigmoid(x): the standard logistic.
py::object sigmoid(core::Call &c) { return c.global("tf").attr("sigmoid")(c["x"]); }

// p_sigmoid(x, c=4): a logistic c times as steep at 0.
py::object p_sigmoid(core::Call &c) {
    py::object steepness = c["c"];
    return py::int_(1) / (py::int_(1) + c.global("tf").attr("exp")(-steepness * c["x"]));
}

}  // namespace

PYBIND11_MODULE(tftransforms, m) {
    core::import_as(m, "tensorflow", "tf");
    core::import_as(m, "numpy", "np");
    m.doc() = "TensorFlow input transforms for channels-last batches: augmentation levels, alpha compositing "
              "over noise, masks, normalisation and composition.";
    core::def(m, "get_transforms", "transf, preprocessing, alpha=", get_transforms, {py::bool_(true)},
              R"(The transform list of a TensorFlow run.

Args:
    transf: the augmentation level: "s", "m", "l", "xl" or "best"; any other name adds none.
    preprocessing: a transform, a list of transforms, or None.
    alpha: put the alpha compositor add_alpha() first (for inputs with an alpha plane last).

Returns:
    a new list: the compositor, the preprocessing, then the level's random_transform.)");
    core::def(m, "random_transform", "degrees=, translate=, scale=", random_transform,
              {py::int_(30), py::make_tuple(0.2, 0.2), py::make_tuple(0.7, 1.3)},
              R"(A random augmentation of a batch's intensity, position and angle.

Args:
    degrees: the largest rotation, in degrees (must be above 0).
    translate: the largest shift (height, width), as shares of the image size.
    scale: the range (low, high) of the intensity factor.

Returns:
    inner(x): the channels-last batch x rescaled by a random factor, shifted and rotated.  The
    draws come from NumPy's global generator and the Keras layers' own seeds.)");
    core::def(m, "add_alpha", "sigmoid=", add_alpha, {py::bool_(false)},
              R"(An alpha compositor: blend the colour planes over noise by the alpha plane.

Args:
    sigmoid: map the alpha plane into 0..1 by a sigmoid; otherwise clip it.

Returns:
    inner(x): for a channels-last batch whose last plane is alpha, the colour planes times alpha
    plus uniform noise (up to the batch's largest value) times 1 - alpha.)");
    core::def(m, "add_alpha_np", "x", add_alpha_np, {}, R"(add_alpha()'s blend on a NumPy batch.

Args:
    x: a channels-last NumPy batch whose last plane is alpha.

Returns:
    the colour planes over uniform noise through the alpha plane clipped into 0..1.)");
    core::def(m, "get_mask", "dims", get_mask, {}, R"(A square mask that is 0 at the border and 1 in the middle.

Args:
    dims: image sizes; the mask is as wide as the largest.

Returns:
    a float32 tensor (n, n): the outer product of a tent with itself, scaled into 0..1 (NaN for
    n of 1 or 2).)");
    core::def(m, "img_normalise", "mean=, std=", img_normalise,
              {py::make_tuple(0.485, 0.456, 0.406), py::make_tuple(0.229, 0.224, 0.225)},
              R"(Channel normalisation for channels-last batches.

Args:
    mean: one mean per channel (default: ImageNet's, for values in 0..1).
    std: one standard deviation per channel.

Returns:
    inner(x): (x - mean) / std over the last axis.)");
    core::def(m, "compose", "transforms", twins::compose, {}, twins::compose_doc);
    core::def(m, "normalise", "x", normalise, {}, R"(Scale a tensor into 0..1 over all its values together.

Args:
    x: a tensor.

Returns:
    (x - min) / (max - min); NaN everywhere for a constant tensor.)");
    core::def(m, "normalise_each", "x", normalise_each, {}, R"(Scale each item of a batch into 0..1 on its own.

Args:
    x: a tensor whose first axis is the batch (eager mode).

Returns:
    a tensor of the same shape: each item min-max scaled; a constant item comes back unchanged.)");
    core::def(m, "sigmoid", "x", sigmoid, {}, R"(The logistic function 1 / (1 + exp(-x)).

Args:
    x: a tensor.

Returns:
    tf.sigmoid(x).)");
    core::def(m, "p_sigmoid", "x, c=", p_sigmoid, {py::int_(4)}, R"(A logistic function c times as steep at 0.

Args:
    x: a tensor.
    c: the steepness.

Returns:
    1 / (1 + exp(-c * x)).)");
    // Held for the life of the process, like the module itself.
    loaded_map_fn = py::object(m.attr("tf").attr("map_fn")).release().ptr();
    loaded_normalise = py::object(m.attr("normalise")).release().ptr();
}
