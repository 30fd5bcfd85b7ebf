"""A first look at velkora. The example grows with the system."""
import velkora

print("velkora", velkora.__version__)
