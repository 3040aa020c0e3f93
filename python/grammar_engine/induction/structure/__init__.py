"""The structure induction method (`method`): tokens and delimiters (`tokens`),
the layout of contexts into templates and lists (`layout`), counted productions
with readable names (`rules`)."""
