"""scikit-learn's own estimator checks, every one of them, on both estimators,
and what help() shows of them."""
import inspect

import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

from swarmnet import SwarmNetClassifier, SwarmNetRegressor


@parametrize_with_checks([SwarmNetRegressor(), SwarmNetClassifier()])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.parametrize("estimator", [SwarmNetRegressor, SwarmNetClassifier])
def test_help_lists_every_parameter(estimator):
    # help() shows the class's own docstring: each estimator's must name every
    # parameter it takes (under "Parameters", as "name :" or "a, b, c :").
    text = inspect.getdoc(estimator)
    parameters = text[text.index("Parameters\n"):text.index("Attributes\n")]
    documented = {name.strip() for line in parameters.splitlines() if " : " in line
                  for name in line.split(" : ")[0].split(",")}
    assert set(estimator().get_params()) <= documented
    if estimator is SwarmNetClassifier:
        assert "classes_ :" in text[text.index("Attributes\n"):]
