"""Calling the API with its warnings recorded or silenced."""

from __future__ import annotations

import dataclasses
import warnings
from typing import Any, Callable

from grammar_engine import GrammarEngineWarning


def with_warnings(call: Callable[[], Any], category: type[Warning] = Warning) -> tuple[Any, list[str]]:
    """The call's result, with the texts of the warnings of `category` it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [str(warning.message) for warning in caught if issubclass(warning.category, category)]


def quietly(call: Callable[[], Any]) -> Any:
    """The call's result, its warnings of the toolkit silenced."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GrammarEngineWarning)
        return call()


def fields(result: Any) -> dict[str, Any]:
    """The fields of a result dataclass, a grammar as its text."""
    values = {field.name: getattr(result, field.name) for field in dataclasses.fields(result)}
    if values.get("grammar") is not None:
        values["grammar"] = str(values["grammar"])
    return values
