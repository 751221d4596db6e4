import importlib

import pytest

import tavrin.labelsets as labelsets

NAMES_AND_LENGTHS = [
    ("imagenet_dict", 1000), ("imagenet", 1000), ("mnist", 10), ("beans", 3), ("cats_v_dogs", 2),
    ("hotdog", 2), ("memes", 5), ("food", 101), ("cifar10", 10), ("imagenette", 10), ("chestx", 2),
    ("lung_colon", 5), ("human_action", 15), ("age", 9), ("seedlings", 12),
]


def test_fifteen_attributes_in_binding_order_with_their_lengths():
    own = {k: v for k, v in vars(labelsets).items() if not k.startswith("__")}
    assert [(k, len(v)) for k, v in own.items()] == NAMES_AND_LENGTHS
    assert type(own.pop("imagenet_dict")) is dict
    assert all(type(v) is list for v in own.values())


def test_every_text_is_printable_ascii_without_outer_blanks():
    texts = [t for name, _ in NAMES_AND_LENGTHS if name not in ("imagenet_dict", "mnist")
             for t in getattr(labelsets, name)] + list(labelsets.imagenet_dict.values())
    assert all(type(t) is str and t.isascii() and t.isprintable() and t == t.strip() and t for t in texts)


def test_mnist_holds_the_integers_0_to_9():
    assert labelsets.mnist == list(range(10))
    assert all(type(d) is int for d in labelsets.mnist)


@pytest.mark.parametrize("name, entries", [
    ("beans", ["angular_leaf_spot", "bean_rust", "healthy"]),
    ("hotdog", ["hot dog", "not hot dog"]),
    ("chestx", ["PNEUMONIA", "NORMAL"]),
    ("lung_colon", ["Lung benign tissue", "Lung adenocarcinoma", "Lung squamous cell carcinoma",
                    "Colon adenocarcinoma", "Colon benign tissue"]),
    ("age", ["0-2", "3-9", "10-19", "20-29", "30-39", "40-49", "50-59", "60-69", "70+"]),
    ("imagenette", ["tench", "English springer", "cassette player", "chain saw", "church", "French horn",
                    "garbage truck", "gas pump", "golf ball", "parachute"]),
], ids=lambda v: v if isinstance(v, str) else None)
def test_lists_whose_order_is_not_sorted_order(name, entries):
    assert getattr(labelsets, name) == entries


def test_lists_stored_in_code_point_order():
    for name in ("beans", "cats_v_dogs", "hotdog", "memes", "cifar10", "human_action", "seedlings"):
        values = getattr(labelsets, name)
        assert values == sorted(values), name


def test_food_is_code_point_order_but_for_cheesecake():
    food = labelsets.food
    assert food[16:18] == ["cheesecake", "cheese_plate"]
    assert food[:16] + food[17:18] + food[16:17] + food[18:] == sorted(food)
    assert (food[0], food[55], food[100]) == ("apple_pie", "hot_dog", "waffles")
    assert len(set(food)) == 101


def test_imagenette_entries_are_imagenet_short_names_in_index_order():
    positions = [0, 217, 482, 491, 497, 566, 569, 571, 574, 701]
    assert labelsets.imagenette == [labelsets.imagenet[i] for i in positions]


def test_imagenet_dict_keys_are_ints_0_to_999_in_order():
    assert list(labelsets.imagenet_dict) == list(range(1000))
    with pytest.raises(KeyError):
        labelsets.imagenet_dict["0"]


def test_imagenet_check_figures():
    texts = list(labelsets.imagenet_dict.values())
    short = labelsets.imagenet
    assert sum(", " not in t for t in texts) == 508
    assert sum(map(len, texts)) == 20675
    assert len(set(texts)) == 999
    assert len(set(short)) == 998
    assert sum(s[0].isupper() for s in short) == 111
    assert sum("'" in t for t in texts) == 11
    assert max(map(len, short)) == 30 and short[180] == "American Staffordshire terrier"
    assert all(t.count(",") == t.count(", ") for t in texts)
    assert short == [t.split(",")[0] for t in texts]


@pytest.mark.parametrize("index, text, short", [
    (0, "tench, Tinca tinca", "tench"),
    (6, "stingray", "stingray"),
    (50, "American alligator, Alligator mississipiensis", "American alligator"),
    (134, "crane", "crane"),
    (241, "EntleBucher", "EntleBucher"),
    (262, "Brabancon griffon", "Brabancon griffon"),
    (264, "Cardigan, Cardigan Welsh corgi", "Cardigan"),
    (296, "ice bear, polar bear, Ursus Maritimus, Thalarctos maritimus", "ice bear"),
    (345, "ox", "ox"),
    (412, "ashcan, trash can, garbage can, wastebin, ash bin, ash-bin, ashbin, dustbin, trash barrel, trash bin",
     "ashcan"),
    (474, "cardigan", "cardigan"),
    (517, "crane", "crane"),
    (605, "iPod", "iPod"),
    (607, "jack-o'-lantern", "jack-o'-lantern"),
    (639, "maillot, tank suit", "maillot"),
    (757, "recreational vehicle, RV, R.V.", "recreational vehicle"),
    (925, "consomme", "consomme"),
    (986, "yellow lady's slipper, yellow lady-slipper, Cypripedium calceolus, Cypripedium parviflorum",
     "yellow lady's slipper"),
    (999, "toilet tissue, toilet paper, bathroom tissue", "toilet tissue"),
])
def test_known_imagenet_entries(index, text, short):
    assert labelsets.imagenet_dict[index] == text
    assert labelsets.imagenet[index] == short


def test_repeated_short_names_keep_their_first_position():
    assert labelsets.imagenet.index("crane") == 134
    assert labelsets.imagenet.index("maillot") == 638


def test_every_read_and_every_import_yields_the_same_objects():
    again = importlib.import_module("tavrin.labelsets")
    assert again is labelsets
    assert labelsets.imagenet is labelsets.imagenet
    assert again.food is labelsets.food
