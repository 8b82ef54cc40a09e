"""scikit-learn's own estimator checks on both estimators: every one of them
with the defaults, and with early stopping every one but the check that a
weight of 2 equals a sample given twice; and what help() shows of them."""
import inspect

import pytest
from sklearn.utils.estimator_checks import _get_check_estimator_ids, estimator_checks_generator

from swarmnet import SwarmNetClassifier, SwarmNetRegressor

# A held-out share is drawn at random from the rows, so a sample given twice
# may land once on each side while a sample of weight 2 lands on one: no split
# of the rows can make the two fits the same. scikit-learn marks the same check
# as one its own estimators that draw samples at random (bagging) cannot pass.
NOT_APPLICABLE_WITH_EARLY_STOPPING = {"check_sample_weight_equivalence_on_dense_data",
                                      "check_sample_weight_equivalence_on_sparse_data"}


def _checks():
    for estimator in (SwarmNetRegressor(), SwarmNetClassifier(), SwarmNetRegressor(early_stopping=True),
                      SwarmNetClassifier(early_stopping=True), SwarmNetClassifier(loss="log_loss")):
        for instance, check in estimator_checks_generator(estimator):
            name = getattr(check, "func", check).__name__
            if estimator.early_stopping and name in NOT_APPLICABLE_WITH_EARLY_STOPPING:
                continue
            yield instance, check


@pytest.mark.parametrize("estimator, check", list(_checks()), ids=_get_check_estimator_ids)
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
