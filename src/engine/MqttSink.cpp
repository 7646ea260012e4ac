#include "MqttSink.h"

#include "ReadingStream.h"

#include <mqtt/MqttPublisher.h>

MqttSink::MqttSink(ReadingStream &stream, QObject *parent)
    : QObject(parent)
{
    connect(&stream, &ReadingStream::published, this, &MqttSink::take);
    connect(&stream, &ReadingStream::validityChanged, this, [this](bool valid) {
        if (m_publisher)
            m_publisher->definirLisible(valid);
    });
}

MqttSink::~MqttSink() = default;

void MqttSink::apply(const Settings &settings, bool readable)
{
    if (m_publisher && m_publisher->reglages() == settings.mqtt) {
        m_publisher->definirPeriode(settings.periode);
        return;
    }
    m_publisher.reset();
    if (!settings.mqtt.actif())
        return;
    m_publisher = std::make_unique<MqttPublisher>(settings.mqtt);
    connect(m_publisher.get(), &MqttPublisher::connexionEtablie, this, &MqttSink::connected);
    connect(m_publisher.get(), &MqttPublisher::connexionEchouee, this, &MqttSink::failed);
    m_publisher->definirLisible(readable);
    m_publisher->definirPeriode(settings.periode);
    m_publisher->demarrer();
}

void MqttSink::stop()
{
    if (m_publisher)
        m_publisher->arreter();
}

void MqttSink::take(const Reading &reading)
{
    if (m_publisher && reading.valid)
        m_publisher->lecture(reading.value);
}
