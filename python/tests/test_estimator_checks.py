"""scikit-learn's own estimator checks, every one of them, on both estimators."""
from sklearn.utils.estimator_checks import parametrize_with_checks

from swarmnet import SwarmNetClassifier, SwarmNetRegressor


@parametrize_with_checks([SwarmNetRegressor(), SwarmNetClassifier(), SwarmNetClassifier(loss="log_loss")])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
