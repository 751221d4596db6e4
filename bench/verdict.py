"""How the benchmarks print a figure against its target."""


def against(value, target, digits=3):
    """`value` with the comparison written out, so that the side of the target shows even where
    the two round alike: "1.104 > target 1.10 (NOT met)".  More digits are printed while the
    rounded value still equals the target it differs from."""
    while digits < 9 and value != target and round(value, digits) == round(target, digits):
        digits += 1
    met = value <= target
    return f"{value:.{digits}f} {'<=' if met else '>'} target {target:.2f} ({'met' if met else 'NOT met'})"
