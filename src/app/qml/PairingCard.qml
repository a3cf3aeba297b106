// The room's state: the pairing QR code (the browser link, or the join link) with the code, the
// computer's address and port, the join link and the page's certificate under "Connect manually",
// a room being prepared (or full), or idle with the card on getting onto a phone; the session
// button at its foot.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic

Card {
    id: card
    objectName: "pairingCard"
    property bool showingPairingCode: false
    // Stacked in a narrow window: the QR code stands beside the texts, so that the card stays short
    // and the microphones below it show at the window's smallest size.
    property bool compact: false
    signal copyLink()
    // As tall as the controls card beside it; stacked (a narrow window), only as tall as its content,
    // so that the microphones below still show at the window's smallest size.
    property real minimumHeight: 438
    readonly property real naturalHeight: column.implicitHeight + 48
    implicitHeight: Math.max(minimumHeight, naturalHeight)
    implicitWidth: column.implicitWidth + 48

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 20

        // A. Pairing: the texts, the QR code and the details under each other, or (compact) the QR
        // code on the left of the rest. Nothing above the QR code moves when the details open.
        GridLayout {
            objectName: "pairingState"
            visible: host.roomState === 0
            Layout.alignment: Qt.AlignHCenter | Qt.AlignTop
            Layout.fillWidth: card.compact
            columns: card.compact ? 2 : 1
            rowSpacing: 16
            columnSpacing: 20
            ColumnLayout {
                Layout.row: 0; Layout.column: card.compact ? 1 : 0
                spacing: 7
                Layout.alignment: Qt.AlignHCenter
                Text { objectName: "pairingTitle"; text: "Join the room"; font.pixelSize: Math.round(23 * theme.scale); font.weight: Font.Medium; color: theme.ink; Layout.alignment: Qt.AlignHCenter }
                Text {
                    objectName: "pairingSubtitle"
                    text: host.pairingSubtitle
                    font.pixelSize: theme.subheadline; color: theme.secondary; horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap; Layout.maximumWidth: 320; Layout.alignment: Qt.AlignHCenter
                }
            }
            Rectangle {
                objectName: "pairingQRBox"
                Layout.row: card.compact ? 0 : 1; Layout.column: 0
                Layout.rowSpan: card.compact ? 5 : 1
                Layout.alignment: Qt.AlignHCenter | Qt.AlignTop
                implicitWidth: 176 + 32; implicitHeight: 176 + 32; radius: 16; color: "white"
                Image {
                    objectName: "pairingQRCode"
                    // Placed on whole device pixels, so that each module starts on one.
                    x: Math.round((parent.width - width) / 2 * Screen.devicePixelRatio) / Screen.devicePixelRatio
                    y: Math.round((parent.height - height) / 2 * Screen.devicePixelRatio) / Screen.devicePixelRatio
                    width: implicitWidth; height: implicitHeight
                    source: host.qrSource
                    smooth: false
                    // Asked for at its box of 176 by 176 (Qt asks the provider in device pixels), answered with
                    // whole pixels per module; its implicit size shows one image pixel on one device pixel.
                    sourceSize: Qt.size(176, 176)
                    cache: false
                    Accessible.role: Accessible.Graphic
                    Accessible.name: host.pairingQRName
                }
            }
            // With a store: the browser link beside the app's QR code, to select and copy.
            ColumnLayout {
                objectName: "browserLinkOffer"
                Layout.row: card.compact ? 1 : 2; Layout.column: card.compact ? 1 : 0
                visible: host.offersBrowserLink
                spacing: 4
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 440
                Text {
                    objectName: "browserLinkIntro"
                    text: "Or sing from any phone\u2019s browser:"
                    font.pixelSize: theme.caption; color: theme.secondary
                    Layout.alignment: Qt.AlignHCenter
                }
                CopyableText {
                    objectName: "browserLink"
                    text: host.browserLink
                    horizontalAlignment: TextEdit.AlignHCenter
                    Layout.fillWidth: true
                    Accessible.name: "Singer page link"
                }
            }
            // Why phones' browsers cannot join this time.
            Text {
                objectName: "pageProblem"
                Layout.row: card.compact ? 2 : 3; Layout.column: card.compact ? 1 : 0
                visible: host.pageProblem !== ""
                text: host.pageProblem
                color: theme.warning
                font.pixelSize: theme.caption; horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap; Layout.maximumWidth: 320; Layout.alignment: Qt.AlignHCenter
            }
            // Why singers looking for rooms nearby do not see this one, and what to do.
            Text {
                objectName: "advertisingProblem"
                Layout.row: card.compact ? 3 : 4; Layout.column: card.compact ? 1 : 0
                visible: host.advertisingProblem !== ""
                text: host.advertisingProblem
                color: theme.warning
                font.pixelSize: theme.caption; horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap; Layout.maximumWidth: 360; Layout.alignment: Qt.AlignHCenter
            }
            // A disclosure: the chevron turns down while the details show under it. A positioner,
            // not a layout: it moves the details below the title each time they are shown.
            Column {
                objectName: "disclosure"
                Layout.row: card.compact ? 4 : 5; Layout.column: card.compact ? 1 : 0
                Layout.fillWidth: true
                spacing: 10
                AbstractButton {
                    id: disclosureButton
                    objectName: "connectManually"
                    focusPolicy: Qt.StrongFocus
                    Keys.onReturnPressed: toggle()
                    Keys.onEnterPressed: toggle()
                    Accessible.description: card.showingPairingCode ? "Hides the pairing code and the join link"
                                                                    : "Shows the pairing code, the computer's address and the join link"
                    FocusRing { shown: disclosureButton.visualFocus; cornerRadius: 3 }
                    anchors.horizontalCenter: parent.horizontalCenter
                    checkable: true
                    checked: card.showingPairingCode
                    onCheckedChanged: card.showingPairingCode = checked
                    Accessible.name: "Connect manually"
                    padding: 0
                    contentItem: Row {
                        spacing: 2
                        SymbolText {
                            symbol: card.showingPairingCode ? "chevron.down" : "chevron.right"
                            textSize: theme.caption; color: theme.secondary
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text { text: "Connect manually"; font.pixelSize: theme.caption; color: theme.secondary; anchors.verticalCenter: parent.verticalCenter }
                    }
                }
                // The code to type, the join link for our own singers (with its QR code while the
                // big one is the browser's) and the certificate a browser is asked to accept.
                RowLayout {
                    objectName: "manualDetails"
                    visible: card.showingPairingCode
                    width: parent.width
                    spacing: 16
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        spacing: 4
                        Text { objectName: "pairingCodeLabel"; text: "Pairing code"; font.pixelSize: theme.caption; font.weight: Font.Medium; color: theme.secondary }
                        CopyableText {
                            objectName: "pairingCode"
                            Layout.fillWidth: true
                            text: host.code
                            // Typed on a phone: a step above the desktop's normal size.
                            font.pixelSize: theme.title3
                            Accessible.name: "Pairing code"
                        }
                        Text {
                            objectName: "hostAddressLabel"
                            visible: host.hostAddress !== ""
                            text: "Computer address"
                            font.pixelSize: theme.caption; font.weight: Font.Medium; color: theme.secondary
                            Layout.topMargin: 6
                        }
                        CopyableText {
                            objectName: "hostAddress"
                            visible: host.hostAddress !== ""
                            Layout.fillWidth: true
                            text: host.hostAddress
                            Accessible.name: "Computer address"
                        }
                        Text { objectName: "joinLinkLabel"; text: "Join link"; font.pixelSize: theme.caption; font.weight: Font.Medium; color: theme.secondary; Layout.topMargin: 6 }
                        CopyableText {
                            objectName: "joinLink"
                            Layout.fillWidth: true
                            text: host.joinLink
                            Accessible.name: "Join link"
                        }
                        Text {
                            objectName: "joinLinkHostNote"
                            visible: host.joinLinkHostNote !== ""
                            text: host.joinLinkHostNote
                            font.pixelSize: theme.caption; color: theme.secondary
                            wrapMode: Text.WordWrap
                            Layout.fillWidth: true
                        }
                        Text {
                            objectName: "pageFingerprintLabel"
                            visible: host.pageFingerprint !== ""
                            text: "Page certificate (SHA-256)"
                            font.pixelSize: theme.caption; font.weight: Font.Medium; color: theme.secondary
                            Layout.topMargin: 6
                        }
                        CopyableText {
                            objectName: "pageFingerprint"
                            visible: host.pageFingerprint !== ""
                            Layout.fillWidth: true
                            text: host.pageFingerprint
                            Accessible.name: "Page certificate (SHA-256)"
                        }
                    }
                    Rectangle {
                        visible: host.joinQRSource !== ""
                        Layout.alignment: Qt.AlignTop
                        implicitWidth: 144 + 16; implicitHeight: 144 + 16; radius: 12; color: "white"
                        Image {
                            objectName: "joinLinkQRCode"
                            // Placed on whole device pixels, so that each module starts on one.
                            x: Math.round((parent.width - width) / 2 * Screen.devicePixelRatio) / Screen.devicePixelRatio
                            y: Math.round((parent.height - height) / 2 * Screen.devicePixelRatio) / Screen.devicePixelRatio
                            width: implicitWidth; height: implicitHeight
                            source: host.joinQRSource
                            smooth: false
                            // Asked for at its box of 144 by 144 (Qt asks the provider in device pixels), answered with
                            // whole pixels per module; its implicit size shows one image pixel on one device pixel.
                            sourceSize: Qt.size(144, 144)
                            cache: false
                            Accessible.role: Accessible.Graphic
                            Accessible.name: "Join link QR code"
                        }
                    }
                }
            }
        }

        // B. Waiting
        ColumnLayout {
            objectName: "waitingState"
            visible: host.roomState === 1
            Layout.alignment: Qt.AlignHCenter
            Layout.fillHeight: true
            spacing: 20
            Item { Layout.fillHeight: true }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 88; height: 88; radius: 44; color: theme.brand
                Text {
                    objectName: "waitingSymbol"
                    anchors.centerIn: parent
                    text: host.waitingGlyph; font.family: "Material Icons"; color: theme.onBrand
                    font.pixelSize: Math.round(Math.round(42 * theme.scale) * 1.2)  // a symbol at 42, as SymbolText sizes them
                    Accessible.ignored: true
                }
            }
            ColumnLayout {
                spacing: 8
                Layout.alignment: Qt.AlignHCenter
                Text { objectName: "waitingTitle"; text: host.waitingTitle; font.pixelSize: Math.round(23 * theme.scale); font.weight: Font.Medium; color: theme.ink; Layout.alignment: Qt.AlignHCenter }
                Text {
                    objectName: "waitingSubtitle"
                    text: host.waitingSubtitle; font.pixelSize: theme.subheadline; color: theme.secondary
                    horizontalAlignment: Text.AlignHCenter; wrapMode: Text.WordWrap
                    Layout.maximumWidth: 280; Layout.alignment: Qt.AlignHCenter
                }
            }
            Item { Layout.fillHeight: true }
        }

        // C. Idle
        ColumnLayout {
            objectName: "idleState"
            visible: host.roomState === 2
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 20
            ColumnLayout {
                spacing: 7
                Layout.alignment: Qt.AlignHCenter
                Text { objectName: "idleTitle"; text: "Ready when you are."; font.pixelSize: Math.round(23 * theme.scale); font.weight: Font.Medium; color: theme.ink; Layout.alignment: Qt.AlignHCenter }
                Text {
                    objectName: "idleSubtitle"
                    text: host.idleSubtitle
                    font.pixelSize: theme.subheadline; color: theme.secondary; horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap; Layout.maximumWidth: 320; Layout.alignment: Qt.AlignHCenter
                }
            }
            StoreCard { Layout.fillWidth: true; onCopyLink: card.copyLink() }
            Item { Layout.fillHeight: true }
        }

        // Pairing: the session button at the card's foot, the rest at its top.
        Item { visible: host.roomState === 0; Layout.fillHeight: true }

        QuaverlyButton {
            objectName: "sessionToggle"
            Accessible.description: host.running ? "Closes the room; the singers' phones are disconnected"
                                                 : "Opens the room so that singers can join from their phones"
            Layout.alignment: Qt.AlignHCenter
            primary: !host.running
            text: host.running ? "End session" : "Start session"
            onClicked: host.toggleSession()
        }
    }
}
