"""A whole measurement campaign at once: the report of every recording, and the
campaign's own tables and trend plots (bin/xtalk-campaign, which starts
xtalk.campaign.cli with the Python that imports the project's ROOT).

    bin/xtalk-campaign RECORDING... -o DIR [--list FILE] [--pairs] [-j N]
                       [--label-name TEXT] [--scheduler tcp://HOST:PORT]
                       [--connect-timeout SECONDS]

Each recording's report is bin/xtalk-report's (macros/xtalk_report.C, made by
worker processes that load the library once),
written into DIR/reports/NAME/; the campaign reads back each summary.json and
writes DIR/campaign.csv, campaign.root, campaign.pdf, campaign_trend.png,
pairs.csv and campaign.html, all at once, each checked complete in a staging folder and then
renamed into place. DIR/.xtalk-campaign-manifest.json names what the campaign
wrote there (each file by its size and SHA-256) and the recording each report
was made from (by its content): only what it lists is ever replaced.

The modules, by job:
    cli         the command: arguments, the campaign's steps, the exit status
    recordings  the recordings given and listed, their report folders' names, pairs
    report      one recording's report: kept when up to date, its outcome
    runner      the reports on this machine, by long-lived worker processes
    worker      one such process: the library loaded once, report after report
    cluster     the reports as jobs on a Dask cluster
    folder      DIR: its lock, its manifest, the staging folders
    tables      the rows of campaign.csv and pairs.csv
    fits        the cross-talk against the labels, fitted
    graphs      the trend and the channel maps as ROOT objects, for the PDF and campaign.root
    tree        campaign.root
    plots       campaign.pdf and campaign_trend.png
    page        campaign.html
    complete    whether each campaign file is whole
    publish     the campaign files staged, checked and renamed into DIR
    base        what they all share: names of files, ends, interrupts, identities
"""
