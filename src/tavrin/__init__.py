"""tavrin: prototypes, saliency maps and entanglement reports for image classifiers.

Every module of the package is a compiled extension; import them by name,
for example ``from tavrin.settings import Config``.
"""
