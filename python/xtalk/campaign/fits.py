"""The cross-talk against the labels: straight-line fits through the report's
own fit (ana/trains/measurement.h), and their text.
"""

from .base import declared
from .tables import cell, label_values


def measurement():
    """ana/trains/measurement.h in ROOT's interpreter: the report's own line fit and printing of values."""
    return declared("ana/trains/measurement.h").xtalk_core


def fit_line(points):
    """The weighted straight line through (x, y, error) points (xtalk_core::fit_line): a dict of slope,
    intercept, their errors and covariance, chi2 and ndf; None with fewer than two points of known error
    and distinct x. Points without an error are left out."""
    from array import array

    xs, ys, es = (array("d", column) for column in zip(*points))
    fit = measurement().fit_line(xs, ys, es, len(points))
    if not fit.valid:
        return None
    return {"slope": fit.slope, "slope_error": fit.slope_error, "intercept": fit.intercept,
            "intercept_error": fit.intercept_error, "covariance": fit.covariance, "chi2": fit.chi2,
            "ndf": fit.ndf}


def label_fits(entries, rows):
    """The overall cross-talk against the label, fitted for each pulsed parity, when every label is a number:
    {pulsed parity: fit or None}; {} when the labels are not numbers."""
    numeric = label_values(entries)
    if not numeric:
        return {}
    fits = {}
    for parity in ("even", "odd"):
        pts = [(x, cell(r["cross_talk"]), cell(r["cross_talk_error"])) for x, r in zip(numeric, rows)
               if r["status"] == "ok" and r["pulsed_parity"] == parity and r["cross_talk"] != ""]
        if pts:
            fits[parity] = fit_line(pts)
    return fits


def fit_text(fit, unit, plus_minus="±"):
    """"slope 0.0500 ± 0.0012 % per unit of bias (V), intercept 0.400 ± 0.050 %, chi2/ndf 0.90 (8)", in
    percent, with the digits the errors support (xtalk_core::format_measurement)."""
    m = measurement()
    ndf = fit["ndf"]
    chi2 = f"{fit['chi2'] / ndf:.2f} ({ndf})" if ndf > 0 else "- (0)"
    text = (f"slope {m.format_measurement(fit['slope'], fit['slope_error'], 100, ' %')} per unit of {unit}, "
            f"intercept {m.format_measurement(fit['intercept'], fit['intercept_error'], 100, ' %')}, "
            f"chi2/ndf {chi2}")
    return text.replace("±", plus_minus)
